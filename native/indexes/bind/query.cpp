// Bindings of the queries of PrefixIndex: query, query_batch_csr, iterate_all_kmers.
#include "indexes/bind/query.hpp"

#include "common/bind/convert.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/py_host.hpp"
#include "common/bind/typed_args.hpp"
#include "indexes/read/csr_query.hpp"

namespace tesko::py {

using namespace nb::literals;

// Converts query statistics between QueryStats and a Python dict, and attaches three query methods
// to the already bound PyPrefixIndex type. Each query binding checks that the index is open and
// runs the native lookup with a PyHost. The two batch lookups also get a GilReleasingSection,
// which the native code can use to run stretches without the interpreter lock. When the native
// side reports that it wrote statistics, they replace self.stats. Native result vectors are moved
// into numpy arrays. log_timing_line reads such a dict back into a QueryStats to log one line.
nb::dict stats_dict(const QueryStats& s) {
    nb::dict d;
    d["n_kmers_in"] = s.n_kmers_in;
    d["n_buckets_touched"] = s.n_buckets_touched;
    d["n_hits"] = s.n_hits;
    // A full run puts the byte counts before the timings and an early exit puts them after, so the
    // two cases differ in key order as well as in t_unaccounted.
    if (s.full) {
        d["n_suf_bytes"] = s.n_suf_bytes;
        d["n_dat_bytes"] = s.n_dat_bytes;
    }
    d["t_suf_read"] = s.t_suf_read;
    d["t_suffix_decomp"] = s.t_suffix_decomp;
    d["t_bsearch"] = s.t_bsearch;
    d["t_dat_read"] = s.t_dat_read;
    d["t_phase2"] = s.t_phase2;
    d["t_total"] = s.t_total;
    // Only a full run has t_unaccounted, which gives 12 keys against 11.
    if (s.full) {
        d["t_unaccounted"] = s.t_unaccounted;
    } else {
        d["n_suf_bytes"] = s.n_suf_bytes;
        d["n_dat_bytes"] = s.n_dat_bytes;
    }
    return d;
}

void log_timing_line(nb::dict stats) {
    // A dict that has only some of the keys still logs a line, with 0 for each missing key.
    if (stats.size() == 0) return;
    // stats.get(key, 0) makes a missing count read as 0 instead of raising KeyError.
    auto count = [&](const char* key) { return int_arg<uint64_t>(stats.attr("get")(key, 0)); };
    // Wrapping in nb::float_ applies Python float(), so a timing stored as an int, such as 0, is
    // still read as seconds.
    auto seconds = [&](const char* key) { return nb::cast<double>(nb::float_(stats.attr("get")(key, 0))); };
    QueryStats s;
    s.n_kmers_in = count("n_kmers_in");
    s.n_buckets_touched = count("n_buckets_touched");
    s.n_hits = count("n_hits");
    s.n_suf_bytes = count("n_suf_bytes");
    s.n_dat_bytes = count("n_dat_bytes");
    s.t_suf_read = seconds("t_suf_read");
    s.t_suffix_decomp = seconds("t_suffix_decomp");
    s.t_bsearch = seconds("t_bsearch");
    s.t_dat_read = seconds("t_dat_read");
    s.t_phase2 = seconds("t_phase2");
    s.t_unaccounted = seconds("t_unaccounted");
    s.t_total = seconds("t_total");
    PyHost().info(timing_line(s));
}

namespace {

Py<"dict[int, numpy.typing.NDArray[numpy.uint32]]"> query(PyPrefixIndex& self, Array<uint64_t, "kmers"> codes,
                                                          Int<uint32_t> at_most, Int<uint32_t> at_least) {
    require_open(self);
    nb::dict out;
    // "n_kmers" of the header is not trusted to skip the lookup: a header that says 0 must not
    // hide k-mers that query_batch_csr finds.
    if (codes.size() == 0) return out;

    // Constructing the section does not release the lock. find_kmer_c decides which work goes
    // through run(), so stats_dict and the numpy conversions below run with the lock held.
    const GilReleasingSection unlocked;
    PyHost host;
    QueryStats stats;
    // self.stats is replaced only when the native call sets this flag, so a call that writes no
    // statistics keeps the previous dict.
    bool stats_written = false;
    KmerCellMap map =
        self.find_kmer_c(codes.data(), codes.size(), at_most, at_least, host, &stats, &stats_written, &unlocked);
    if (stats_written) self.stats = stats_dict(stats);
    // Keys become Python ints, and each cell vector is moved into its own uint32 array.
    for (auto it = map.begin(); it != map.end(); ++it)
        out[nb::int_(it->first)] = to_numpy(std::move(it->second));
    return out;
}

Py<"tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint32], "
   "numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint32], int]">
query_batch_csr(PyPrefixIndex& self, Array<uint64_t, "kmers"> codes, Int<uint32_t> at_most, Int<uint32_t> at_least) {
    // Unlike query, there is no early return here, so an empty codes array still goes through the
    // native batch call.
    require_open(self);
    const GilReleasingSection unlocked;
    PyHost host;
    QueryStats stats;
    bool stats_written = false;
    // The tesko:: prefix is required because the unqualified name would find this binding in the
    // anonymous namespace and call it recursively.
    CsrQueryResult r = tesko::query_batch_csr(self, codes.data(), codes.size(), at_most, at_least, host, &stats,
                                              &stats_written, &unlocked);
    if (stats_written) self.stats = stats_dict(stats);
    // The tuple order matches the docstring given at registration: kmer_keys, cell_data,
    // cell_indptr, orig_cell_ids, then n_unique as a Python int.
    return nb::make_tuple(to_numpy(std::move(r.kmer_keys)), to_numpy(std::move(r.cell_data)),
                          to_numpy(std::move(r.cell_indptr)), to_numpy(std::move(r.orig_cell_ids)),
                          nb::int_(r.n_unique));
}

Py<"tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.uint64], "
   "numpy.typing.NDArray[numpy.uint32]]">
iterate_all_kmers(PyPrefixIndex& self, Bool loud) {
    require_open(self);
    PyHost host;
    // No NativeSection is passed to this call and self.stats is left untouched.
    AllKmers all = tesko::iterate_all_kmers(self, loud, host);
    return nb::make_tuple(to_numpy(std::move(all.codes)), to_numpy(std::move(all.offsets)),
                          to_numpy(std::move(all.cells)));
}

}  // namespace

void register_queries(nb::module_&) {
    // nb::type only finds PyPrefixIndex after it has been bound, which is why register_indexes_all
    // runs register_prefix_index before this function.
    nb::handle cls = nb::type<PyPrefixIndex>();
    // The methods are added to the existing class with setattr. nb::scope and nb::is_method bind
    // self as the first argument, and extra forwards the argument names, defaults and docstring.
    auto method = [&](const char* name, auto fn, auto... extra) {
        nb::setattr(cls, name, nb::cpp_function(fn, nb::scope(cls), nb::name(name), nb::is_method(), extra...));
    };
    method("query", &query, "kmers"_a, "count_at_most"_a = kDefaultCountAtMost,
           "count_at_least"_a = kDefaultCountAtLeast,
           "Cells of each k-mer code whose cell count c satisfies count_at_least < c < count_at_most.\n"
           "Returns {code: numpy.uint32 array of cells}.");
    method("query_batch_csr", &query_batch_csr, "kmers"_a, "count_at_most"_a = kDefaultCountAtMost,
           "count_at_least"_a = kDefaultCountAtLeast,
           "Batch query as CSR arrays with compact cell indices.\n"
           "Returns (kmer_keys, cell_data, cell_indptr, orig_cell_ids, N_unique).");
    method("iterate_all_kmers", &iterate_all_kmers, "verbose"_a = false,
           "Every stored k-mer with its cells: (codes, offsets, cells).");
}

}  // namespace tesko::py
