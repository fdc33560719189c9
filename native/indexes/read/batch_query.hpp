// The batch query core: which cells carry each of many k-mer codes. Every touched bucket is
// visited once per phase: one suffix decode from the mapping, its data block taken once (from the
// mapping when cached, else by a positioned read), one pass over its cell lists. The core holds no interpreter object; the pure native
// phases run through a NativeSection so that a binding can release the interpreter lock there.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ordered_map.hpp"
#include "common/raw_vector.hpp"
#include "indexes/read/prefix_index.hpp"

namespace tesko {

// K-mer code -> its cells (ascending, consecutive repeats collapsed). Iterates in insertion order,
// which is ascending code order for sorted input.
class KmerCellMap : public OrderedMap<uint64_t, std::vector<uint32_t>> {};

// Runs one pure native stretch of a query. The default runs it in place; a binding overrides
// run() to release the interpreter lock around `work`.
class NativeSection {
public:
    virtual ~NativeSection() = default;
    virtual void run(const std::function<void()>& work) const { work(); }
};

// Per-phase counts and timings of one batch query (seconds, from the performance counter).
// `full` is false for the two early exits (no bucket touched, no hit kept): the statistics then
// have no "t_unaccounted" and the short key order.
struct QueryStats {
    bool full = false;
    uint64_t n_kmers_in = 0;
    uint64_t n_buckets_touched = 0;
    uint64_t n_hits = 0;
    uint64_t n_suf_bytes = 0;  // suffix-block bytes decoded
    uint64_t n_dat_bytes = 0;  // bytes read from "data.bin"
    // With cell list offsets the few suffixes decoded per code count in t_bsearch (t_suffix_decomp 0).
    double t_suf_read = 0, t_suffix_decomp = 0, t_bsearch = 0, t_dat_read = 0, t_phase2 = 0, t_total = 0;
    double t_unaccounted = 0;
};

// "query_batch timing | kmers_in=..." built from the statistics.
std::string timing_line(const QueryStats& s);

// Kept rows in output order (bucket order, ascending suffix within a bucket): row r is the code
// keys[r] with cells [indptr[r], indptr[r + 1]).
struct CsrRows {
    RawVector<uint64_t> keys;
    RawVector<uint64_t> indptr{0};
    RawVector<uint32_t> cells;
    uint32_t max_cell = 0;  // the largest cell in `cells` (stored identifiers only)
    // CSR mode numbers the cells while decoding them: `cells` then holds compact indices in order of
    // first appearance and originals[i] the stored identifier of index i.
    bool compact = false;
    std::vector<uint32_t> originals;
    uint64_t size() const { return keys.size(); }
};

struct BatchQueryResult {
    bool stats_written = false;  // false only when the call returned before doing anything
    QueryStats stats;
    KmerCellMap map;             // map mode
    CsrRows rows;                // CSR mode
};

// Default count bounds of the Python entry points (both exclusive).
constexpr uint32_t kDefaultCountAtMost = 10000;
constexpr uint32_t kDefaultCountAtLeast = 10;

// Implemented in batch_query.cpp (declared as PrefixIndex members):
//   BatchQueryResult PrefixIndex::query_batch(codes, n, count_at_most, count_at_least, csr_mode, section)
//   KmerCellMap PrefixIndex::find_kmer_c(codes, n, count_at_most, count_at_least, host, stats, stats_written,
//                                        section)

}  // namespace tesko
