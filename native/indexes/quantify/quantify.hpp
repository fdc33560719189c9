// Sequence-group quantification: for each group of sequences, the cells of an index that carry
// enough of the k-mer tiles of some window of the group, and how often.
//
// The driver reads the groups through a GroupSource, gathers their distinct k-mers in batches of
// at most `kmer_budget` codes, runs one CSR query per batch through a KmerQuery, and hands each
// group of the batch to the counting engine (hit_counting.hpp), optionally filtered by a
// CodeFilter. Results go to a QuantifySink, group by group in group order. Where the KmerQuery
// can (prepare_ahead), the next batch is collected and queried on a second thread while a batch is
// counted. A binding implements the
// four interfaces; the driver holds no interpreter object and runs its pure native stretches
// through a NativeSection.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/host.hpp"
#include "indexes/quantify/group_windows.hpp"
#include "indexes/quantify/hit_counting.hpp"
#include "indexes/quantify/target_kmer_stats.hpp"
#include "indexes/read/batch_query.hpp"

namespace tesko {

struct QuantifyOptions {
    int32_t kmer_size = 0;
    int32_t sliding_size = 128;
    float pct_threshold = 0.65f;
    uint32_t count_at_most = 10000;
    uint32_t count_at_least = 10;
    uint32_t max_cell_id = 0;
    bool single_count = false;
    bool use_background_model = true;
    bool verbose = false;
    // Distinct k-mers queried at once: groups are taken in batches whose k-mers stay under this
    // (a group with more forms a batch of its own), so memory does not grow with the number of
    // groups (with queries run ahead, two batches' answers are alive at once). 0: all groups in one
    // batch. Results do not depend on it.
    uint64_t kmer_budget = 4'000'000;
};

inline constexpr int kMaxQuantifyKmerSize = 32;

// ValueError unless kmer_size lies in 1..32 (codes hold 32 bases; tiling divides by it).
void check_quantify_options(const QuantifyOptions& o);

// The groups, one after the other.
class GroupSource {
public:
    virtual ~GroupSource() = default;
    // Replaces `out` with the next group's sequences; false after the last group. The bytes stay
    // valid and unchanged until quantify_groups returns.
    virtual bool next_group(std::vector<SequenceBytes>& out) = 0;
    // Throws unless window [start, start + n) of sequence `seq` of group `group` (both counted from
    // 0) can be read as bytes. Called for every window of a checked sequence before the group's
    // windows are counted.
    virtual void check_window(size_t group, size_t seq, size_t start, size_t n) = 0;
};

// Which tile codes are ignored: a background model's is_mer_above_cutoff(code, 1).
class CodeFilter {
public:
    virtual ~CodeFilter() = default;
    virtual bool discard(uint64_t code) = 0;
    // True when discard() has no side effect and touches no interpreter object: it is then asked
    // once per position of a group, inside native stretches, instead of once per window tile.
    virtual bool pure() const = 0;
};

// The CSR arrays of one query, borrowed, plus the compact cell -> cell identifier table.
struct CsrAnswer {
    CsrView csr;
    const uint32_t* orig_cell_ids = nullptr;
    uint64_t n_orig = 0;
};

// The index's CSR batch query (query_batch_csr).
class KmerQuery {
public:
    virtual ~KmerQuery() = default;
    // Queries sorted distinct codes; the answer stays valid until the next call or destruction.
    virtual CsrAnswer query(std::vector<uint64_t>&& codes, uint32_t count_at_most, uint32_t count_at_least) = 0;
    // Frees the last answer: it is not kept while the next batch is collected.
    virtual void release() {}

    // Queries run ahead: while one batch is counted, the next one's query runs on a second thread.
    // prepare_ahead() (on the calling thread, before any run_ahead) returns false when this query
    // cannot do it. run_ahead() may run on another thread and touches no interpreter object; one
    // at a time. take_ahead() (on the calling thread) gives the answer of the last run_ahead, or
    // throws what it threw; that answer stays valid until the answer after it is taken, so that
    // two are alive at once: the one counted and the one being queried.
    virtual bool prepare_ahead() { return false; }
    virtual void run_ahead(std::vector<uint64_t>&& /*codes*/, uint32_t /*count_at_most*/,
                           uint32_t /*count_at_least*/) {}
    virtual CsrAnswer take_ahead() { return {}; }
};

// Receives each group's result, in group order: the cell identifiers that passed, in the order of
// their first pass, and their match counts.
class QuantifySink {
public:
    virtual ~QuantifySink() = default;
    virtual void add_group(std::span<const uint32_t> cell_ids, std::span<const uint32_t> match_counts) = 0;
};

// Quantifies every group of `source`. Returns false when no k-mer of any group was found in the
// index (no k-mers at all, or none kept by the query): the caller then gives the early result, and
// what the sink received (empty results) is to be dropped. Log lines go to `host`: "Parsed",
// "Queried" and "Remapped" per batch when verbose, "Cell counting" at the end when verbose and
// something was found. `filter` may be null.
//
// With `kmer_stats`, one GroupKmerCounts per group is appended to it (in group order, whatever the
// return value), taken from the query the counting uses. When the options bound the cell counts
// (count_at_least > 0 or count_at_most < 2^32 - 1) the statistics need the k-mers outside the
// bounds too, and each batch is first queried without bounds for them.
bool quantify_groups(GroupSource& source, KmerQuery& index, CodeFilter* filter, QuantifySink& sink,
                     const QuantifyOptions& o, Host& host, const NativeSection& section,
                     std::vector<GroupKmerCounts>* kmer_stats = nullptr);

// Window length L of a sequence of `len` items: sliding_size when positive, else len - kmer_size.
inline int64_t window_length(int32_t sliding_size, int64_t len, int kmer_size) {
    return sliding_size > 0 ? sliding_size : len - kmer_size;
}

// cap = W div k with W = sliding_size when positive, else the window's own length n.
inline uint64_t window_cap(int32_t sliding_size, uint64_t n, int kmer_size) {
    const uint64_t w = sliding_size > 0 ? static_cast<uint64_t>(sliding_size) : n;
    return w / static_cast<uint64_t>(kmer_size);
}

// Progress lines (the query timing line is the binding's: it comes from the index's statistics).
std::string parsed_message(uint64_t n_kmers, uint64_t n_groups, double seconds);
std::string queried_message(uint64_t n_found, uint64_t n_kmers, const QuantifyOptions& o, double seconds);
std::string remapped_message(uint64_t n_unique, const QuantifyOptions& o);
std::string counted_message(uint64_t n_groups, double seconds, double total_seconds);

}  // namespace tesko
