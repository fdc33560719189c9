// Binding of quantify_where: argument conversion, the one k-mer collection and CSR query for all
// groups, the Python side of every group (window set, ASCII bytes, background model) and the
// result objects. Tiling and counting are the engine's (indexes/hit_counting.hpp); it runs
// without the interpreter lock, a batch of windows at a time.
#include <nanobind/nanobind.h>

#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "barcodes/background_model.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/py_host.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "fastq/bind/fastq_types.hpp"
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/bind/query.hpp"
#include "indexes/read/csr_query.hpp"
#include "indexes/quantify/hit_counting.hpp"
#include "indexes/quantify/quantify.hpp"
#include "indexes/quantify/window_set.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Windows are tiled with the lock held and counted without it, this many tiles at a time, so the
// lock changes hands a few times per group rather than once per window.
constexpr size_t kTilesPerBatch = 1 << 13;

nb::object checked(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

// Groups as the engine sees them: anything but a list or tuple is read into a tuple once, so that
// a one-shot iterator gives the k-mer collection and the counting the same sequences.
nb::list materialize_groups(nb::handle sequence_groups) {
    nb::list out;
    nb::object it = checked(PyObject_GetIter(sequence_groups.ptr()));
    while (PyObject* g = PyIter_Next(it.ptr())) {
        nb::object group = nb::steal(g);
        if (PyList_Check(g) || PyTuple_Check(g) || PyUnicode_Check(g) || PyBytes_Check(g))
            out.append(group);  // str / bytes: the processor rejects a group that is one sequence
        else
            out.append(checked(PySequence_Tuple(g)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// sequence[i : i + L] with Python's slicing rules; exact str and bytes without a slice object.
PyObject* window_slice(PyObject* seq, Py_ssize_t i, Py_ssize_t len, int64_t L) {
    if (L >= 0) {
        if (PyUnicode_CheckExact(seq)) return PyUnicode_Substring(seq, i, i + static_cast<Py_ssize_t>(L));
        if (PyBytes_CheckExact(seq))
            return PyBytes_FromStringAndSize(PyBytes_AS_STRING(seq) + i, static_cast<Py_ssize_t>(L));
    }
    (void)len;
    return PySequence_GetSlice(seq, i, i + static_cast<Py_ssize_t>(L));
}

// The distinct windows of a group: every slice of length L of every sequence (a Python set, so
// identical windows count once; its iteration order is the processing order).
nb::object window_set(nb::handle group, int k, int32_t sliding_size) {
    nb::object windows = checked(PySet_New(nullptr));
    nb::object it = checked(PyObject_GetIter(group.ptr()));
    while (PyObject* s = PyIter_Next(it.ptr())) {
        nb::object seq = nb::steal(s);
        const Py_ssize_t len = PyObject_Length(s);
        if (len < 0) throw nb::python_error();
        const int64_t L = window_length(sliding_size, len, k);
        for (int64_t i = 0; i <= static_cast<int64_t>(len) - L; ++i) {
            nb::object w = checked(window_slice(s, static_cast<Py_ssize_t>(i), len, L));
            if (PySet_Add(windows.ptr(), w.ptr()) < 0) throw nb::python_error();
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return windows;
}

// The bytes of a window: str as ASCII (UnicodeEncodeError otherwise), bytes as they are.
// `hold` keeps an encoded copy alive.
const uint8_t* window_bytes(PyObject* w, size_t& n, nb::object& hold) {
    if (PyUnicode_Check(w)) {
        if (PyUnicode_IS_COMPACT_ASCII(w)) {
            n = static_cast<size_t>(PyUnicode_GET_LENGTH(w));
            return static_cast<const uint8_t*>(PyUnicode_DATA(w));
        }
        hold = checked(PyUnicode_AsASCIIString(w));
        n = static_cast<size_t>(PyBytes_GET_SIZE(hold.ptr()));
        return reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(hold.ptr()));
    }
    if (PyBytes_Check(w)) {
        n = static_cast<size_t>(PyBytes_GET_SIZE(w));
        return reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(w));
    }
    PyErr_Format(PyExc_TypeError, "window must be str or bytes, not %.200s", Py_TYPE(w)->tp_name);
    throw nb::python_error();
}

// background_model.is_mer_above_cutoff(code, 1): natively for a BackgroundModel itself, through
// Python for anything else (subclasses included, they may override the method).
class BackgroundFilter {
public:
    explicit BackgroundFilter(nb::handle model) : model_(model) {
        nb::handle cls = nb::type<tesko::barcodes::BackgroundModel>();
        if (cls.is_valid() && Py_TYPE(model.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()) &&
            nb::inst_ready(model))
            native_ = nb::inst_ptr<tesko::barcodes::BackgroundModel>(model);
    }

    // A BackgroundModel itself: answers are pure, so asking once per position instead of once
    // per tile changes nothing.
    bool native() const { return native_ != nullptr; }

    void apply(std::span<uint64_t> codes) {
        for (uint64_t& code : codes) {
            if (code == 0) continue;
            if (native_) {
                if (native_->is_mer_above_cutoff(code, 1)) code = 0;
                continue;
            }
            if (!method_.is_valid()) {
                method_ = model_.attr("is_mer_above_cutoff");
                one_ = nb::int_(1);
            }
            nb::object c = checked(PyLong_FromUnsignedLongLong(code));
            nb::object r = checked(PyObject_CallFunctionObjArgs(method_.ptr(), c.ptr(), one_.ptr(), nullptr));
            if (bool_arg(r)) code = 0;
        }
    }

private:
    nb::handle model_;
    const tesko::barcodes::BackgroundModel* native_ = nullptr;
    nb::object method_, one_;
};

// The interpreter's hash of a str of ASCII characters, or of a bytes object, with these bytes.
int64_t py_hash_bytes(const uint8_t* data, size_t n) {
#if PY_VERSION_HEX >= 0x030E0000
    return Py_HashBuffer(data, static_cast<Py_ssize_t>(n));
#else
    return _Py_HashBytes(data, static_cast<Py_ssize_t>(n));
#endif
}

// Whether WindowSet yields the windows in the order of a real set of this interpreter: compared
// once per process on groups that exercise duplicates, collisions, both growth rules, empty and
// short slices, str and bytes. When it does not, every group goes through a real set.
bool window_set_matches_interpreter() {
    static const bool matches = [] {
        uint64_t state = 0x9E3779B97F4A7C15ull;
        auto next = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<uint32_t>(state >> 33);
        };
        struct Case {
            int k;
            int32_t sliding;
            const char* alphabet;
            std::vector<size_t> lengths;
            bool as_bytes;
        };
        const std::vector<Case> cases = {
            {3, 5, "ACGTN", {0, 3, 7, 12, 40, 40, 25}, false},
            {3, 5, "AC", {30, 30, 200}, true},
            {4, 0, "ACGT", {2, 4, 5, 9, 30, 3}, false},
            {2, -3, "ACG", {0, 1, 2, 5, 11}, true},
            {5, 1, "A", {20, 3}, false},
            {6, 12, "ACGT", {60'000}, false},  // past 50,000 entries: the other growth rule
            {8, 20, "ACGT", {5'000, 3'000}, true},
        };
        WindowSet emulated(&py_hash_bytes);
        for (const Case& c : cases) {
            nb::list group;
            std::vector<SequenceBytes> seqs;
            const size_t n_alpha = std::strlen(c.alphabet);
            for (size_t len : c.lengths) {
                std::string text(len, 'A');
                for (char& ch : text) ch = c.alphabet[next() % n_alpha];
                nb::object seq = c.as_bytes ? checked(PyBytes_FromStringAndSize(text.data(), len))
                                            : checked(PyUnicode_FromStringAndSize(text.data(), len));
                group.append(seq);
                const uint8_t* data = c.as_bytes ? reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(seq.ptr()))
                                                 : static_cast<const uint8_t*>(PyUnicode_DATA(seq.ptr()));
                seqs.push_back(SequenceBytes{data, len});
            }
            emulated.build(seqs, c.k, c.sliding);
            const std::vector<WindowSet::Window>& order = emulated.ordered();
            nb::object real = window_set(group, c.k, c.sliding);
            if (static_cast<size_t>(PySet_GET_SIZE(real.ptr())) != order.size()) return false;
            size_t j = 0;
            for (nb::handle w : real) {
                nb::object hold;
                size_t n = 0;
                const uint8_t* bytes = window_bytes(w.ptr(), n, hold);
                const WindowSet::Window& e = order[j++];
                if (e.n != n || std::memcmp(seqs[e.seq].data + e.start, bytes, n) != 0) return false;
            }
        }
        return true;
    }();
    return matches;
}

// Per-call state of the native window path, reused from group to group.
struct NativeWindows {
    explicit NativeWindows(int kmer_size) : tiles(kmer_size) {}
    std::vector<nb::object> holds;  // the group's sequences, alive while their bytes are read
    std::vector<SequenceBytes> seqs;
    WindowSet windows{&py_hash_bytes};
    PositionTiles tiles;
};

// Collects the group's sequences for the native path: every one an exact str of ASCII
// characters, or every one an exact bytes object. False (nothing counted) for anything else,
// which goes through a real set; the group is a list, tuple, str or bytes, so reading it twice
// is safe.
bool collect_sequences(nb::handle group, NativeWindows& nw) {
    nw.holds.clear();
    nw.seqs.clear();
    nb::object it = checked(PyObject_GetIter(group.ptr()));
    int kind = 0;  // 1 str, 2 bytes
    while (PyObject* s = PyIter_Next(it.ptr())) {
        nb::object seq = nb::steal(s);
        int this_kind;
        SequenceBytes bytes;
        if (PyUnicode_CheckExact(s) && PyUnicode_IS_COMPACT_ASCII(s)) {
            this_kind = 1;
            bytes = {static_cast<const uint8_t*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s))};
        } else if (PyBytes_CheckExact(s)) {
            this_kind = 2;
            bytes = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(s)), static_cast<size_t>(PyBytes_GET_SIZE(s))};
        } else {
            return false;
        }
        if (kind != 0 && kind != this_kind) return false;  // str and bytes windows never compare equal
        kind = this_kind;
        nw.holds.push_back(std::move(seq));
        nw.seqs.push_back(bytes);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return true;
}

// n_groups references to one (empty uint32, empty uint32, []) tuple.
nb::list early_result(size_t n_groups) {
    uint32_t* unused = nullptr;
    nb::object empty = nb::make_tuple(new_numpy<uint32_t>(0, &unused), new_numpy<uint32_t>(0, &unused), nb::list());
    nb::list out;
    for (size_t g = 0; g < n_groups; ++g) out.append(empty);
    return out;
}

// One group through the engine: windows, tiles (lock held), counting (lock released).
void count_group(nb::handle group, const QuantifyOptions& o, BackgroundFilter* filter, TileBatch& batch,
                 HitCounter& counter, NativeWindows* native) {
    if (native && collect_sequences(group, *native)) {
        // The windows as byte ranges in the order of the set, tiles once per position, the
        // background model (lock held) once per position, then the counting.
        counter.begin_group();
        {
            nb::gil_scoped_release unlocked;
            native->windows.build(native->seqs, o.kmer_size, o.sliding_size);
            native->tiles.build(native->seqs);
        }
        if (filter) filter->apply(native->tiles.codes());
        nb::gil_scoped_release unlocked;
        counter.count_windows(native->tiles, native->windows.ordered(), o.sliding_size);
        return;
    }
    auto flush = [&] {
        if (batch.empty()) return;
        {
            nb::gil_scoped_release unlocked;
            counter.count_batch(batch);
        }
        batch.clear();
    };
    counter.begin_group();
    nb::object windows = window_set(group, o.kmer_size, o.sliding_size);
    nb::object it = checked(PyObject_GetIter(windows.ptr()));
    const size_t k = static_cast<size_t>(o.kmer_size);
    while (PyObject* wp = PyIter_Next(it.ptr())) {
        nb::object w = nb::steal(wp);
        nb::object hold;
        size_t n = 0;
        const uint8_t* bytes = window_bytes(wp, n, hold);
        if (n < k) continue;
        std::span<uint64_t> tiles = batch.add_window(bytes, n, window_cap(o.sliding_size, n, o.kmer_size));
        if (filter) filter->apply(tiles);
        if (batch.n_tiles() >= kTilesPerBatch) flush();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    flush();
}

nb::object quantify_where(nb::handle index, nb::handle sequence_groups, nb::handle kmer_size, nb::handle sliding_size,
                          nb::handle pct_threshold, nb::handle count_at_most, nb::handle count_at_least,
                          nb::handle max_cell_id, nb::handle single_count, nb::handle background_model,
                          nb::handle use_background_model, nb::handle verbose) {
    check_type(index, nb::type<PyPrefixIndex>(), "tesko.indexes.PrefixIndex", "index");
    check_list(sequence_groups, "sequence_groups");
    QuantifyOptions o;
    o.kmer_size = int_arg<int32_t>(kmer_size);
    o.sliding_size = int_arg<int32_t>(sliding_size);
    o.pct_threshold = single_arg(pct_threshold);
    o.count_at_most = int_arg<uint32_t>(count_at_most);
    o.count_at_least = int_arg<uint32_t>(count_at_least);
    o.max_cell_id = int_arg<uint32_t>(max_cell_id);
    o.single_count = bool_arg(single_count);
    o.use_background_model = bool_arg(use_background_model);
    o.verbose = bool_arg(verbose);
    check_quantify_options(o);

    PyHost host;
    nb::list result;
    nb::list shared_third;  // [[0, 1]], one object shared by every entry
    {
        nb::list pair;
        pair.append(0);
        pair.append(1);
        shared_third.append(pair);
    }
    const double t0 = wall_seconds();

    // 1. All distinct k-mers of all groups (every start position).
    nb::list groups = sequence_groups.is_none() ? nb::list() : materialize_groups(sequence_groups);
    tesko::py::FastKmerProcessor processor(o.kmer_size, true, static_cast<size_t>(o.kmer_size));
    std::vector<uint64_t> kmers =
        processor.extract_group_kmers(sequence_groups.is_none() ? sequence_groups : nb::handle(groups));
    const Py_ssize_t n_groups_signed = PyObject_Length(sequence_groups.ptr());
    if (n_groups_signed < 0) throw nb::python_error();
    const size_t n_groups = static_cast<size_t>(n_groups_signed);
    const size_t n_kmers = kmers.size();
    if (o.verbose) host.info(parsed_message(n_kmers, n_groups, wall_seconds() - t0));
    if (kmers.empty()) return early_result(n_groups);

    // 2. One CSR query for all of them: natively on a PrefixIndex itself, through the method for
    //    anything else (a subclass may override it).
    const double t1 = wall_seconds();
    CsrView csr;
    const uint32_t* orig = nullptr;
    uint64_t n_orig = 0;
    CsrQueryResult native;
    ArrayArg<uint64_t> keys, indptr;
    ArrayArg<uint32_t> cell_data, orig_cell_ids;
    if (Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<PyPrefixIndex>().ptr())) {
        PyPrefixIndex& self = nb::cast<PyPrefixIndex&>(index);
        require_open(self);
        const GilReleasingSection unlocked;
        QueryStats stats;
        bool stats_written = false;
        native = tesko::query_batch_csr(self, kmers.data(), kmers.size(), o.count_at_most, o.count_at_least, host,
                                        &stats, &stats_written, &unlocked);
        if (stats_written) self.stats = stats_dict(stats);
        std::vector<uint64_t>().swap(kmers);
        if (native.n_unique > std::numeric_limits<uint32_t>::max())
            throw tesko::OverflowError("value too large to convert to uint32_t");
        csr = CsrView{native.kmer_keys.data(), native.kmer_keys.size(), native.cell_data.data(),
                      native.cell_data.size(), native.cell_indptr.data(), native.cell_indptr.size(),
                      static_cast<uint32_t>(native.n_unique)};
        orig = native.orig_cell_ids.data();
        n_orig = native.orig_cell_ids.size();
    } else {
        nb::object res = index.attr("query_batch_csr")(to_numpy(std::move(kmers)),
                                                       "count_at_most"_a = nb::int_(o.count_at_most),
                                                       "count_at_least"_a = nb::int_(o.count_at_least));
        keys = array_arg<uint64_t>(res[0], "kmer_keys");
        cell_data = array_arg<uint32_t>(res[1], "cell_data");
        indptr = array_arg<uint64_t>(res[2], "cell_indptr");
        orig_cell_ids = array_arg<uint32_t>(res[3], "orig_cell_ids");
        const uint32_t n_unique = int_arg<uint32_t>(res[4]);
        csr = CsrView{keys.data(), keys.size(), cell_data.data(), cell_data.size(), indptr.data(), indptr.size(),
                      n_unique};
        orig = orig_cell_ids.data();
        n_orig = orig_cell_ids.size();
    }

    nb::object stats = index.attr("_stats");
    if (bool_arg(stats)) log_timing_line(nb::cast<nb::dict>(stats));
    const size_t n_found = csr.n_found;
    if (o.verbose) {
        host.info(queried_message(n_found, n_kmers, o, wall_seconds() - t1));
        host.info(remapped_message(csr.n_unique, o));
    }
    if (n_found == 0) return early_result(n_groups);

    // 3. Every group through the engine.
    const double t2 = wall_seconds();
    check_csr(csr);
    if (n_orig < csr.n_unique)
        throw tesko::ValueError("inconsistent query result: orig_cell_ids has " + std::to_string(n_orig) +
                                " entries for N_unique " + std::to_string(csr.n_unique));

    HitCounter counter(csr, pass_threshold(o.sliding_size, o.kmer_size, o.pct_threshold), o.single_count);
    TileBatch tiles(o.kmer_size);
    std::optional<BackgroundFilter> filter;
    if (!background_model.is_none() && o.use_background_model) filter.emplace(background_model);
    std::optional<NativeWindows> native_windows;
    if ((!filter || filter->native()) && window_set_matches_interpreter()) native_windows.emplace(o.kmer_size);

    for (nb::handle group : groups) {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        count_group(group, o, filter ? &*filter : nullptr, tiles, counter,
                    native_windows ? &*native_windows : nullptr);
        std::span<const uint32_t> matched = counter.matched();
        uint32_t *ids = nullptr, *counts = nullptr;
        nb::object ids_arr = new_numpy<uint32_t>(matched.size(), &ids);
        nb::object counts_arr = new_numpy<uint32_t>(matched.size(), &counts);
        for (size_t j = 0; j < matched.size(); ++j) {
            ids[j] = orig[matched[j]];
            counts[j] = counter.match_count(matched[j]);
        }
        result.append(nb::make_tuple(ids_arr, counts_arr, shared_third));
        nb::gil_scoped_release unlocked;
        counter.clear_matches();
    }
    if (o.verbose) host.info(counted_message(n_groups, wall_seconds() - t2, wall_seconds() - t0));
    return result;
}

}  // namespace

void register_quantify(nb::module_& m) {
    m.def("quantify_where", &quantify_where, "index"_a.none(), "sequence_groups"_a.none(), "kmer_size"_a.none(),
          "sliding_size"_a.none() = 128, "pct_threshold"_a.none() = 0.65, "count_at_most"_a.none() = 10000,
          "count_at_least"_a.none() = 10, "max_cell_id"_a.none() = 0, "single_count"_a.none() = false,
          "background_model"_a.none() = nb::none(), "use_background_model"_a.none() = true,
          "verbose"_a.none() = false,
          "For each group of sequences, the cells of the open index that carry at least pct_threshold of the "
          "k-mer tiles of some window of sliding_size bases, and how often. Returns one (cell ids uint32, "
          "match counts uint32, [[0, 1]]) tuple per group.");
}

}  // namespace tesko::py
