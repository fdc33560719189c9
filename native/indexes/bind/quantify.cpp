// Binding of quantify_where: argument conversion and the Python adapters of the quantification
// driver (indexes/quantify/quantify.hpp): the groups as bytes, the background model as a code
// filter, the index's CSR query and the result list.
#include <nanobind/nanobind.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "barcodes/background_model.hpp"
#include "common/bind/convert.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/py_host.hpp"
#include "common/errors.hpp"
#include "indexes/bind/py_prefix_index.hpp"
#include "indexes/bind/query.hpp"
#include "indexes/read/csr_query.hpp"
#include "indexes/quantify/hit_counting.hpp"
#include "indexes/quantify/molecule_cells.hpp"
#include "indexes/quantify/quantify.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object checked(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

// Groups as the driver sees them: anything but a list or tuple is read into a tuple once, so that
// a one-shot iterator is read once. None fails here as it fails to iterate.
nb::list materialize_groups(nb::handle sequence_groups) {
    nb::list out;
    nb::object it = checked(PyObject_GetIter(sequence_groups.ptr()));
    while (PyObject* g = PyIter_Next(it.ptr())) {
        nb::object group = nb::steal(g);
        if (PyList_Check(g) || PyTuple_Check(g) || PyUnicode_Check(g) || PyBytes_Check(g))
            out.append(group);  // str / bytes: rejected as a group below
        else
            out.append(checked(PySequence_Tuple(g)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// The groups' sequences as bytes: str of ASCII characters and bytes in place; text with other
// characters as an ASCII copy ('?' for each other character, so positions stay) and bytearray or
// memoryview as a bytes copy, both checked window by window, since their windows are not readable
// as bytes (a non-ASCII window does not encode; slices of those types are not str or bytes).
class PyGroupSource final : public GroupSource {
public:
    explicit PyGroupSource(nb::list groups) : groups_(std::move(groups)) {}

    bool next_group(std::vector<SequenceBytes>& out) override {
        out.clear();
        if (next_ >= groups_.size()) return false;
        const size_t gi = next_++;
        nb::handle group = groups_[gi];
        if (PyUnicode_Check(group.ptr()) || PyBytes_Check(group.ptr())) {
            PyErr_Format(PyExc_TypeError, "group %zu must be a collection of sequences, not a single %.200s", gi,
                         Py_TYPE(group.ptr())->tp_name);
            throw nb::python_error();
        }
        group_first_.push_back(seqs_.size());
        nb::object it = checked(PyObject_GetIter(group.ptr()));
        while (PyObject* s = PyIter_Next(it.ptr())) {
            seqs_.push_back(nb::steal(s));
            out.push_back(bytes_of(s));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }

    void check_window(size_t group, size_t seq, size_t start, size_t n) override {
        PyObject* s = seqs_[group_first_[group] + seq].ptr();
        if (PyUnicode_Check(s)) {
            nb::object w = checked(PyUnicode_Substring(s, static_cast<Py_ssize_t>(start),
                                                       static_cast<Py_ssize_t>(start + n)));
            checked(PyUnicode_AsASCIIString(w.ptr()));  // UnicodeEncodeError for a non-ASCII window
            return;
        }
        PyErr_Format(PyExc_TypeError, "window must be str or bytes, not %.200s", Py_TYPE(s)->tp_name);
        throw nb::python_error();
    }

private:
    SequenceBytes bytes_of(PyObject* s) {
        if (PyUnicode_Check(s)) {
            if (PyUnicode_IS_ASCII(s))
                return {static_cast<const uint8_t*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s)),
                        true, false};
            return held(checked(PyUnicode_AsEncodedString(s, "ascii", "replace")), true);
        }
        if (PyBytes_Check(s))
            return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(s)), static_cast<size_t>(PyBytes_GET_SIZE(s)),
                    false, false};
        if (PyByteArray_Check(s) || PyMemoryView_Check(s)) return held(checked(PyBytes_FromObject(s)), false);
        PyErr_Format(PyExc_TypeError, "sequence must be str or bytes, got %.200s", Py_TYPE(s)->tp_name);
        throw nb::python_error();
    }

    SequenceBytes held(nb::object bytes, bool text) {
        SequenceBytes b{reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
                        static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())), text, true};
        copies_.push_back(std::move(bytes));
        return b;
    }

    nb::list groups_;
    size_t next_ = 0;
    std::vector<nb::object> seqs_;     // every sequence read, alive until the call ends
    std::vector<size_t> group_first_;  // group -> its first entry in seqs_
    std::vector<nb::object> copies_;
};

// background_model.is_mer_above_cutoff(code, 1): natively for a BackgroundModel itself, through
// Python for anything else (subclasses included, they may override the method).
class PyCodeFilter final : public CodeFilter {
public:
    explicit PyCodeFilter(nb::handle model) : model_(model) {
        nb::handle cls = nb::type<tesko::barcodes::BackgroundModel>();
        if (cls.is_valid() && Py_TYPE(model.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()) &&
            nb::inst_ready(model))
            native_ = nb::inst_ptr<tesko::barcodes::BackgroundModel>(model);
    }

    bool pure() const override { return native_ != nullptr; }

    bool discard(uint64_t code) override {
        if (native_) return native_->is_mer_above_cutoff(code, 1);
        if (!method_.is_valid()) {
            method_ = model_.attr("is_mer_above_cutoff");
            one_ = nb::int_(1);
        }
        nb::object c = checked(PyLong_FromUnsignedLongLong(code));
        nb::object r = checked(PyObject_CallFunctionObjArgs(method_.ptr(), c.ptr(), one_.ptr(), nullptr));
        return bool_arg(r);
    }

private:
    nb::handle model_;
    const tesko::barcodes::BackgroundModel* native_ = nullptr;
    nb::object method_, one_;
};

// The index's query_batch_csr: natively on a PrefixIndex itself, through the method for anything
// else (a subclass may override it). Either way the statistics line follows when `_stats` is set.
class PyKmerQuery final : public KmerQuery {
public:
    PyKmerQuery(nb::handle index, Host& host) : index_(index), host_(host) {}
    // A molecule index: its ids become their cells (cell_of: cell of each molecule id).
    void set_cells_of_molecules(const uint32_t* cell_of, uint64_t n) {
        cell_of_ = cell_of;
        n_molecules_ = n;
    }

    CsrAnswer query(std::vector<uint64_t>&& codes, uint32_t count_at_most, uint32_t count_at_least) override {
        CsrAnswer a;
        if (Py_TYPE(index_.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<PyPrefixIndex>().ptr())) {
            PyPrefixIndex& self = nb::cast<PyPrefixIndex&>(index_);
            require_open(self);
            // The query's working buffers stay between batches instead of being faulted in afresh.
            if (!hold_) hold_.emplace(self);
            const GilReleasingSection unlocked;
            QueryStats stats;
            bool stats_written = false;
            if (cell_of_) {
                // Bounds count cells: they apply once molecules are cells.
                by_molecule_ = tesko::query_batch_csr(self, codes.data(), codes.size(), UINT32_MAX, 0,
                                                                    host_, &stats, &stats_written, &unlocked,
                                                                    &by_molecule_);
                unlocked.run([&] {
                    native_ = molecules_to_cells(by_molecule_, cell_of_, n_molecules_, count_at_most, count_at_least);
                });
            } else {
                // The last answer's buffers hold this one: no fresh pages per batch.
                native_ = tesko::query_batch_csr(self, codes.data(), codes.size(), count_at_most, count_at_least,
                                                 host_, &stats, &stats_written, &unlocked, &native_);
            }
            if (stats_written) self.stats = stats_dict(stats);
            std::vector<uint64_t>().swap(codes);
            if (native_.n_unique > std::numeric_limits<uint32_t>::max())
                throw tesko::OverflowError("value too large to convert to uint32_t");
            a.csr = CsrView{native_.kmer_keys.data(), native_.kmer_keys.size(), native_.cell_data.data(),
                            native_.cell_data.size(), native_.cell_indptr.data(), native_.cell_indptr.size(),
                            static_cast<uint32_t>(native_.n_unique)};
            a.orig_cell_ids = native_.orig_cell_ids.data();
            a.n_orig = native_.orig_cell_ids.size();
        } else {
            keys_ = {};
            cell_data_ = {};
            indptr_ = {};
            orig_ = {};
            nb::object res = index_.attr("query_batch_csr")(to_numpy(std::move(codes)),
                                                            "count_at_most"_a = nb::int_(count_at_most),
                                                            "count_at_least"_a = nb::int_(count_at_least));
            keys_ = array_arg<uint64_t>(res[0], "kmer_keys");
            cell_data_ = array_arg<uint32_t>(res[1], "cell_data");
            indptr_ = array_arg<uint64_t>(res[2], "cell_indptr");
            orig_ = array_arg<uint32_t>(res[3], "orig_cell_ids");
            const uint32_t n_unique = int_arg<uint32_t>(res[4]);
            a.csr = CsrView{keys_.data(), keys_.size(), cell_data_.data(), cell_data_.size(), indptr_.data(),
                            indptr_.size(), n_unique};
            a.orig_cell_ids = orig_.data();
            a.n_orig = orig_.size();
        }
        nb::object stats = index_.attr("_stats");
        if (bool_arg(stats)) log_timing_line(nb::cast<nb::dict>(stats));
        return a;
    }

    // Ahead on a PrefixIndex itself: the native query needs no interpreter. Two answers take turns
    // in two sets of buffers, each reused by the query after the next.
    bool prepare_ahead() override {
        if (Py_TYPE(index_.ptr()) != reinterpret_cast<PyTypeObject*>(nb::type<PyPrefixIndex>().ptr())) return false;
        native_index_ = &nb::cast<PyPrefixIndex&>(index_);
        require_open(*native_index_);
        if (!hold_) hold_.emplace(*native_index_);
        return true;
    }

    void run_ahead(std::vector<uint64_t>&& codes, uint32_t count_at_most, uint32_t count_at_least) override {
        Turn& t = turns_[next_turn_];
        next_turn_ ^= 1;
        last_turn_ = &t;
        t.failed = false;
        t.stats_written = false;
        t.log.clear();
        try {
            if (cell_of_) {
                t.by_molecule = tesko::query_batch_csr(*native_index_, codes.data(), codes.size(), UINT32_MAX, 0,
                                                       t.log, &t.stats, &t.stats_written, nullptr, &t.by_molecule);
                t.answer = molecules_to_cells(t.by_molecule, cell_of_, n_molecules_, count_at_most, count_at_least);
            } else {
                t.answer = tesko::query_batch_csr(*native_index_, codes.data(), codes.size(), count_at_most,
                                                  count_at_least, t.log, &t.stats, &t.stats_written, nullptr,
                                                  &t.answer);
            }
        } catch (...) {
            t.failed = true;
            throw;
        }
        std::vector<uint64_t>().swap(codes);
    }

    CsrAnswer take_ahead() override {
        Turn& t = *last_turn_;
        if (t.failed) throw tesko::ValueError("internal error: the query run ahead failed");
        t.log.replay(host_);
        if (t.stats_written) native_index_->stats = stats_dict(t.stats);
        if (t.answer.n_unique > std::numeric_limits<uint32_t>::max())
            throw tesko::OverflowError("value too large to convert to uint32_t");
        CsrAnswer a;
        a.csr = CsrView{t.answer.kmer_keys.data(), t.answer.kmer_keys.size(), t.answer.cell_data.data(),
                        t.answer.cell_data.size(), t.answer.cell_indptr.data(), t.answer.cell_indptr.size(),
                        static_cast<uint32_t>(t.answer.n_unique)};
        a.orig_cell_ids = t.answer.orig_cell_ids.data();
        a.n_orig = t.answer.orig_cell_ids.size();
        nb::object stats = index_.attr("_stats");
        if (bool_arg(stats)) log_timing_line(nb::cast<nb::dict>(stats));
        return a;
    }

    // The native answer's buffers are kept for the next query.
    void release() override {
        keys_ = {};
        cell_data_ = {};
        indptr_ = {};
        orig_ = {};
    }

private:
    // The log lines of a query run on another thread, given to the host once the answer is taken.
    class HeldLog final : public Host {
    public:
        void log(LogLevel level, std::string_view message) override { lines_.emplace_back(level, message); }
        void check_interrupt() override {}
        void replay(Host& host) {
            for (const auto& [level, message] : lines_) host.log(level, message);
            lines_.clear();
        }
        void clear() { lines_.clear(); }

    private:
        std::vector<std::pair<LogLevel, std::string>> lines_;
    };
    struct Turn {
        CsrQueryResult answer, by_molecule;
        QueryStats stats;
        bool stats_written = false;
        bool failed = false;
        HeldLog log;
    };

    nb::handle index_;
    Host& host_;
    PyPrefixIndex* native_index_ = nullptr;
    Turn turns_[2];
    int next_turn_ = 0;
    Turn* last_turn_ = nullptr;
    const uint32_t* cell_of_ = nullptr;
    uint64_t n_molecules_ = 0;
    CsrQueryResult native_, by_molecule_;
    std::optional<PrefixIndex::ScratchHold> hold_;
    ArrayArg<uint64_t> keys_, indptr_;
    ArrayArg<uint32_t> cell_data_, orig_;
};

// One (cell ids, match counts, [[0, 1]]) tuple per group; the third element is one shared list.
// The arrays come from numpy.empty: a plain array owning its data is a few hundred bytes lighter
// than one wrapping a native buffer, and a result holds two per group.
class PyResultList final : public QuantifySink {
public:
    PyResultList() {
        nb::list pair;
        pair.append(0);
        pair.append(1);
        third_.append(pair);
        nb::module_ np = nb::module_::import_("numpy");
        empty_ = np.attr("empty");
        dtype_ = np.attr("uint32");
    }

    void add_group(std::span<const uint32_t> cell_ids, std::span<const uint32_t> match_counts) override {
        result_.append(nb::make_tuple(to_array(cell_ids), to_array(match_counts), third_));
    }

    nb::list& result() { return result_; }

private:
    nb::object to_array(std::span<const uint32_t> values) const {
        nb::object n = checked(PyLong_FromSize_t(values.size()));
        nb::object arr = checked(PyObject_CallFunctionObjArgs(empty_.ptr(), n.ptr(), dtype_.ptr(), nullptr));
        if (values.empty()) return arr;
        Py_buffer view;
        if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        const bool fits = static_cast<size_t>(view.len) == values.size_bytes();
        if (fits) std::copy(values.begin(), values.end(), static_cast<uint32_t*>(view.buf));
        PyBuffer_Release(&view);
        if (!fits) throw tesko::ValueError("numpy.empty gave an array of the wrong size");
        return arr;
    }

    nb::list result_, third_;
    nb::object empty_, dtype_;
};

// n_groups references to one (empty uint32, empty uint32, []) tuple.
nb::list early_result(size_t n_groups) {
    uint32_t* unused = nullptr;
    nb::object empty = nb::make_tuple(new_numpy<uint32_t>(0, &unused), new_numpy<uint32_t>(0, &unused), nb::list());
    nb::list out;
    for (size_t g = 0; g < n_groups; ++g) out.append(empty);
    return out;
}

// The parameters both entry points share, typed once.
using QuantifyIndex = IndexArg<true>;
using SequenceGroups = List<"sequence_groups", "list[list[str]]">;
using BackgroundModelArg = OptObj<"tesko.barcodes.BackgroundModel">;
using CellOfId = OptObj<"numpy.typing.NDArray[numpy.uint32]">;

QuantifyOptions quantify_options(Int<int32_t> kmer_size, Int<int32_t> sliding_size, Single pct_threshold,
                                 Int<uint32_t> count_at_most, Int<uint32_t> count_at_least, Int<uint32_t> max_cell_id,
                                 Bool single_count, Bool use_background_model, Bool verbose, Int<uint64_t> kmer_budget) {
    QuantifyOptions o;
    o.kmer_size = kmer_size;
    o.sliding_size = sliding_size;
    o.pct_threshold = pct_threshold;
    o.count_at_most = count_at_most;
    o.count_at_least = count_at_least;
    o.max_cell_id = max_cell_id;
    o.single_count = single_count;
    o.use_background_model = use_background_model;
    o.verbose = verbose;
    o.kmer_budget = kmer_budget;
    check_quantify_options(o);
    return o;
}

// A molecule index's molecule -> cell array (`cell_of_id`, or None) given to the query; `held` keeps
// the array's buffer for the call.
void count_cells_of_molecules(nb::handle index, nb::handle cell_of_id, PyKmerQuery& query, ArrayArg<uint32_t>& held) {
    if (cell_of_id.is_none()) return;
    if (Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject*>(nb::type<PyPrefixIndex>().ptr()))
        throw tesko::TypeError("cell_of_id needs a native PrefixIndex");
    held = array_arg<uint32_t>(cell_of_id, "cell_of_id");
    query.set_cells_of_molecules(held.data(), held.size());
}

// What both entry points set up from their arguments: the groups, the query on the index (counting
// molecules' cells with cell_of_id), the background filter and the host. Declared before the
// GIL-releasing section, so that it is destroyed with the lock held.
struct QuantifyCall {
    QuantifyCall(nb::handle index, nb::handle sequence_groups, nb::handle background_model, nb::handle cell_of_id,
                 const QuantifyOptions& options)
        : o(options), groups(materialize_groups(sequence_groups)), source(groups), query(index, host) {
        count_cells_of_molecules(index, cell_of_id, query, cells_of_ids);
        if (!background_model.is_none() && o.use_background_model) filter.emplace(background_model);
    }
    PyCodeFilter* code_filter() { return filter ? &*filter : nullptr; }

    const QuantifyOptions o;
    PyHost host;
    nb::list groups;
    PyGroupSource source;
    PyKmerQuery query;
    ArrayArg<uint32_t> cells_of_ids;
    std::optional<PyCodeFilter> filter;
};

Py<"list[tuple[numpy.typing.NDArray[numpy.uint32], numpy.typing.NDArray[numpy.uint32], list[list[int]]]]">
quantify_where(QuantifyIndex index, SequenceGroups sequence_groups, Int<int32_t> kmer_size, Int<int32_t> sliding_size,
               Single pct_threshold, Int<uint32_t> count_at_most, Int<uint32_t> count_at_least,
               Int<uint32_t> max_cell_id, Bool single_count, BackgroundModelArg background_model,
               Bool use_background_model, Bool verbose, Int<uint64_t> kmer_budget, CellOfId cell_of_id) {
    QuantifyCall c(index.obj, sequence_groups.obj, background_model.obj, cell_of_id.obj,
                   quantify_options(kmer_size, sliding_size, pct_threshold, count_at_most, count_at_least,
                                    max_cell_id, single_count, use_background_model, verbose, kmer_budget));
    PyResultList results;
    const GilReleasingSection unlocked;
    if (!quantify_groups(c.source, c.query, c.code_filter(), results, c.o, c.host, unlocked))
        return early_result(c.groups.size());
    return results.result();
}

// Every group's result one after the other: cell ids and match counts, with offsets per group.
class FlatResult final : public QuantifySink {
public:
    void add_group(std::span<const uint32_t> cell_ids, std::span<const uint32_t> match_counts) override {
        ids_.insert(ids_.end(), cell_ids.begin(), cell_ids.end());
        counts_.insert(counts_.end(), match_counts.begin(), match_counts.end());
        indptr_.push_back(static_cast<int64_t>(ids_.size()));
    }

    // The three arrays; `found` false: every group empty (what the sink received is dropped).
    nb::tuple take(size_t n_groups, bool found) {
        if (!found || indptr_.size() != n_groups + 1) {
            ids_.clear();
            counts_.clear();
            indptr_.assign(n_groups + 1, 0);
        }
        return nb::make_tuple(to_numpy(std::move(ids_)), to_numpy(std::move(counts_)), to_numpy(std::move(indptr_)));
    }

private:
    std::vector<uint32_t> ids_, counts_;
    std::vector<int64_t> indptr_{0};
};

Py<"tuple[numpy.typing.NDArray[numpy.uint32], numpy.typing.NDArray[numpy.uint32], "
   "numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], "
   "numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]">
quantify_where_csr(QuantifyIndex index, SequenceGroups sequence_groups, Int<int32_t> kmer_size,
                   Int<int32_t> sliding_size, Single pct_threshold, Int<uint32_t> count_at_most,
                   Int<uint32_t> count_at_least, Int<uint32_t> max_cell_id, Bool single_count,
                   BackgroundModelArg background_model, Bool use_background_model, Bool verbose,
                   Int<uint64_t> kmer_budget, CellOfId cell_of_id) {
    QuantifyCall c(index.obj, sequence_groups.obj, background_model.obj, cell_of_id.obj,
                   quantify_options(kmer_size, sliding_size, pct_threshold, count_at_most, count_at_least,
                                    max_cell_id, single_count, use_background_model, verbose, kmer_budget));
    FlatResult results;
    std::vector<GroupKmerCounts> stats;
    stats.reserve(c.groups.size());
    const GilReleasingSection unlocked;
    const bool found =
        quantify_groups(c.source, c.query, c.code_filter(), results, c.o, c.host, unlocked, &stats);
    const size_t n = c.groups.size();
    if (stats.size() != n) throw tesko::ValueError("internal error: k-mer statistics for a wrong number of groups");
    std::vector<int64_t> n_kmers(n), n_found(n), n_used(n);
    for (size_t g = 0; g < n; ++g) {
        n_kmers[g] = static_cast<int64_t>(stats[g].n_kmers);
        n_found[g] = static_cast<int64_t>(stats[g].n_found);
        n_used[g] = static_cast<int64_t>(stats[g].n_used);
    }
    nb::tuple flat = results.take(n, found);
    return nb::make_tuple(flat[0], flat[1], flat[2], to_numpy(std::move(n_kmers)), to_numpy(std::move(n_found)),
                          to_numpy(std::move(n_used)));
}

}  // namespace

void register_quantify(nb::module_& m) {
    const QuantifyOptions d;
    // As a double, so that the signature shows 0.65 rather than the float's full expansion.
    constexpr double kPctThreshold = 0.65;
    static_assert(static_cast<float>(kPctThreshold) == QuantifyOptions{}.pct_threshold);
    m.def("quantify_where", &quantify_where, "index"_a, "sequence_groups"_a, "kmer_size"_a,
          "sliding_size"_a = d.sliding_size, "pct_threshold"_a = kPctThreshold,
          "count_at_most"_a = d.count_at_most, "count_at_least"_a = d.count_at_least,
          "max_cell_id"_a = d.max_cell_id, "single_count"_a = d.single_count,
          "background_model"_a = nb::none(), "use_background_model"_a = d.use_background_model,
          "verbose"_a = d.verbose, nb::kw_only(), "kmer_budget"_a = d.kmer_budget,
          "cell_of_id"_a = nb::none(),
          "For each group of sequences, the cells of the open index that carry at least pct_threshold of the "
          "k-mer tiles of some window of sliding_size bases, and how often. Returns one (cell ids uint32, "
          "match counts uint32, [[0, 1]]) tuple per group. Windows are visited in order of first appearance. "
          "kmer_budget bounds the distinct k-mers queried at once (0: no bound); it changes memory, not results. "
          "cell_of_id (a molecule index's molecule -> cell array) counts cells on a molecule index: each k-mer's "
          "molecules become their distinct cells, and the cell-count bounds apply to those.");
    m.def("quantify_where_csr", &quantify_where_csr, "index"_a, "sequence_groups"_a,
          "kmer_size"_a, "sliding_size"_a = d.sliding_size, "pct_threshold"_a = kPctThreshold,
          "count_at_most"_a = d.count_at_most, "count_at_least"_a = d.count_at_least,
          "max_cell_id"_a = d.max_cell_id, "single_count"_a = d.single_count,
          "background_model"_a = nb::none(), "use_background_model"_a = d.use_background_model,
          "verbose"_a = d.verbose, nb::kw_only(), "kmer_budget"_a = d.kmer_budget,
          "cell_of_id"_a = nb::none(),
          "quantify_where with every group's result in flat arrays, and each group's k-mer statistics from the "
          "same queries. Returns (cell_ids uint32, match_counts uint32, indptr int64, n_kmers, n_kmers_found, "
          "n_kmers_used): group g's cells and counts are [indptr[g], indptr[g + 1]) of the first two, in the order "
          "quantify_where gives them; n_kmers counts the group's distinct k-mers (bases A C G T U in either case), "
          "n_kmers_found those in the index with any number of cells, n_kmers_used those with more than "
          "count_at_least and fewer than count_at_most cells; cell_of_id as for quantify_where.");
}

}  // namespace tesko::py
