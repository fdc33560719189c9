// PrefixIndex: the read-only view of an index directory. It maps "pi.bin", "suffixes.bin" and
// "data.bin" and carries the typed decoding operations the queries, the merge and the
// quantification call directly. The header ("meta.json") is parsed by the caller.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

class Host;
class KmerCellMap;
class NativeSection;
struct BatchQueryResult;
struct CsrRows;
struct QueryStats;
struct QueryScratch;

// Frees query scratch (defined with QueryScratch in batch_query.cpp).
struct QueryScratchDeleter {
    void operator()(QueryScratch* s) const;
};

struct IndexHeader {
    int32_t kmer_size = 0;
    int32_t l_prefix = 0;
    int32_t l_suffix = 0;
    uint64_t n_kmers = 0;
    uint64_t n_cells = 0;
};

struct IndexPaths {
    std::string index_dir, pi_path, suffixes_path, data_path, meta_path;
    std::string cell_list_offsets_path;  // optional: used when the file exists
    static IndexPaths of(const std::string& dir);
};

class PrefixIndex {
public:
    PrefixIndex() = default;
    PrefixIndex(const PrefixIndex&) = delete;
    PrefixIndex& operator=(const PrefixIndex&) = delete;
    virtual ~PrefixIndex() = default;

    // Maps the three files of `paths` and validates them against the header: l_prefix and l_suffix
    // within 0..15, "pi.bin" exactly 20 x 4^l_prefix bytes, "suffixes.bin" at least 4 bytes. When
    // "cell_list_offsets.bin" exists it is mapped too, its header checked (CellListOffsets::open). On
    // failure the index keeps its previous state. Replacing the mappings of an open index waits
    // like close().
    void open(const IndexPaths& paths, const IndexHeader& header, const NativeSection* waiting = nullptr);
    // Releases the mappings. Queries running on other threads are waited for (through `waiting`,
    // which a binding uses to release the interpreter lock meanwhile); queries that try to start
    // during the wait fail with RuntimeError "Not open". Closing from inside a query on the same
    // thread (a logging or signal handler) raises RuntimeError and changes nothing.
    void close(const NativeSection* waiting = nullptr);
    bool is_loaded() const { return is_loaded_; }

    // Keeps the mappings of an open index in place for its lifetime. ok() is false when the index
    // was not open; a pin taken while close() waits raises RuntimeError "Not open".
    class Pin {
    public:
        explicit Pin(const PrefixIndex& index);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;
        bool ok() const { return ok_; }

    private:
        const PrefixIndex& index_;
        bool ok_ = false;
    };

    const IndexPaths& paths() const { return paths_; }
    const IndexHeader& header() const { return header_; }
    const IndexGeometry& geometry() const { return geometry_; }
    uint64_t n_prefixes() const { return n_prefixes_; }
    int suffix_bits() const { return geometry_.suffix_bits(); }
    uint64_t suffix_mask() const { return suffix_mask_; }
    uint64_t n_kmers() const { return header_.n_kmers; }

    // Raw table entries (null table when closed: callers check is_loaded() or has_table()).
    bool has_table() const { return pi_suf_off_ != nullptr; }
    uint64_t suffix_offset(uint64_t p) const { return load64(pi_suf_off_ + 8 * p); }
    uint64_t data_offset(uint64_t p) const { return load64(pi_dat_off_ + 8 * p); }
    uint32_t data_length(uint64_t p) const {
        uint32_t v;
        __builtin_memcpy(&v, pi_dat_len_ + 4 * p, 4);
        return v;
    }
    // Throws ValueError naming the file when bucket p's non-zero offsets or lengths point outside
    // "suffixes.bin" or "data.bin". Cold path; lookups call it once per touched bucket.
    void check_bucket(uint64_t p) const;

    const uint8_t* suf_ptr() const { return suf_ptr_; }
    uint64_t suf_size() const { return suf_.size(); }
    const uint8_t* dat_ptr() const { return dat_ptr_; }
    uint64_t dat_size() const { return dat_size_; }
    // The sidecar of cell list offsets (present() false when the index has none).
    const CellListOffsets& cell_list_offsets() const { return offsets_; }

    // Typed operations.
    int64_t decompress_suffix_bucket(uint64_t suffix_offset, uint32_t* suffixes, uint64_t* cell_offsets,
                                     uint32_t* counts, uint32_t capacity) const;
    // Decodes bucket p's suffix block strictly, growing the three buffers when it needs more room.
    // Returns n (0 for an empty bucket). Throws ValueError naming the bucket and "suffixes.bin" when
    // the block lies outside the file, claims more suffixes than it can hold, breaks the varint rule,
    // or holds suffixes that are not strictly ascending, wider than l_suffix, or without cells.
    int64_t decode_bucket_suffixes(uint64_t p, std::vector<uint32_t>& suffixes, std::vector<uint64_t>& cell_offsets,
                                   std::vector<uint32_t>& counts) const;
    // The cell lists of bucket p, checked by the one rule the read-out and the strict merge share.
    // bucket_cells() checks the bucket's table entries (check_bucket) and that the counts of its
    // n k-mers fit its data block, and returns their total; decode_bucket_cells() then writes the
    // total cells to out and checks that no varint breaks the rule, that the block holds every
    // counted cell and that each list is strictly ascending. Both throw CorruptIndex naming
    // "data.bin" and the bucket.
    uint64_t bucket_cells(uint64_t p, const uint32_t* counts, int64_t n) const;
    void decode_bucket_cells(uint64_t p, const uint32_t* counts, const uint64_t* cell_offsets, int64_t n,
                             uint64_t total, uint32_t* out) const;
    const uint8_t* data_block_ptr(uint64_t offset, uint32_t length) const;
    // Finds `suffix` in the bucket whose suffix block starts at `suffix_offset` and decodes its cells
    // from the caller's data block. Returns the cells written; 0 when absent, filtered out
    // (count_at_least < count < count_at_most, both exclusive) or above capacity.
    uint32_t stream_lookup_and_decode(uint64_t suffix_offset, uint32_t suffix, uint32_t count_at_most,
                                      uint32_t count_at_least, const uint8_t* data, int32_t data_len,
                                      uint32_t* out, uint32_t capacity) const;

    // The batch core (batch_query.cpp): codes should be sorted ascending (unsorted input is answered
    // correctly but may revisit buckets). Keeps codes with count_at_least < cells < count_at_most.
    // Returns an empty result with stats_written false when the index is closed or n is 0.
    // Pure native phases run through `section` (in place when null). `recycled` (CSR mode): rows
    // of an earlier answer whose buffers the result's rows reuse (their contents are dropped), so
    // that a caller querying batch after batch does not fault in fresh pages for every answer.
    BatchQueryResult query_batch(const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                                 uint32_t count_at_least, bool csr_mode,
                                 const NativeSection* section = nullptr, CsrRows* recycled = nullptr) const;
    // Sorts a copy of the codes, runs the batch core in map mode, logs the timing line through
    // `host` and returns the map. The statistics go to *stats (and *stats_written = true) when the
    // core wrote them.
    KmerCellMap find_kmer_c(const uint64_t* codes, uint64_t n, uint32_t count_at_most, uint32_t count_at_least,
                            Host& host, QueryStats* stats = nullptr, bool* stats_written = nullptr,
                            const NativeSection* section = nullptr) const;

    // Working buffers of the batch query, kept between calls so that repeated queries neither
    // allocate nor fault in fresh pages. Only one query at a time holds them: acquire_scratch()
    // hands out a temporary set (shared = false, freed by release_scratch) when they are taken.
    QueryScratch* acquire_scratch(bool& shared) const;
    void release_scratch(QueryScratch* s, bool shared) const;
    // While a caller querying batch after batch holds them, the buffers are kept whatever their
    // size (otherwise sets above a bound are freed after the query, and every batch would fault
    // them in afresh); the last hold's end applies the bound again.
    class ScratchHold {
    public:
        explicit ScratchHold(const PrefixIndex& index);
        ~ScratchHold();
        ScratchHold(const ScratchHold&) = delete;
        ScratchHold& operator=(const ScratchHold&) = delete;

    private:
        const PrefixIndex& index_;
    };

private:
    static uint64_t load64(const uint8_t* p) {
        uint64_t v;
        __builtin_memcpy(&v, p, 8);
        return v;
    }

    IndexPaths paths_;
    IndexHeader header_;
    IndexGeometry geometry_;
    uint64_t n_prefixes_ = 0;
    uint64_t suffix_mask_ = 0;
    MappedFile pi_, suf_, dat_;
    CellListOffsets offsets_;
    const uint8_t* pi_suf_off_ = nullptr;
    const uint8_t* pi_dat_off_ = nullptr;
    const uint8_t* pi_dat_len_ = nullptr;
    const uint8_t* suf_ptr_ = nullptr;
    const uint8_t* dat_ptr_ = nullptr;
    uint64_t dat_size_ = 0;
    bool is_loaded_ = false;
    // Waits (with pin_mutex_ held) until no pin is left, through `waiting` when given.
    void wait_unpinned(std::unique_lock<std::mutex>& lock, const NativeSection* waiting);
    void release_mappings();

    mutable std::mutex pin_mutex_;
    mutable std::condition_variable unpinned_;
    mutable uint64_t pins_ = 0;
    bool closing_ = false;
    mutable std::unique_ptr<QueryScratch, QueryScratchDeleter> scratch_;
    mutable std::atomic<bool> scratch_busy_{false};
    mutable std::atomic<int> scratch_holds_{0};
};

}  // namespace tesko
