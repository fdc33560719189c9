// The one bucket writer every index builder goes through, and the IndexWriter that owns a
// directory being written: streams, bucket table, counters, and "meta.json" written last.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "indexes/index_format.hpp"

namespace tesko {

// One (suffix, cell) pair of a bucket; buckets are sorted by suffix, then cell (unsigned).
struct SuffixCell {
    uint32_t suffix;
    uint32_t cell;
    friend bool operator<(const SuffixCell& a, const SuffixCell& b) {
        return a.suffix != b.suffix ? a.suffix < b.suffix : a.cell < b.cell;
    }
};

struct BucketTable {
    std::vector<uint64_t> suf_off;
    std::vector<uint64_t> dat_off;
    std::vector<uint32_t> dat_len;
    explicit BucketTable(uint64_t n_prefixes)
        : suf_off(n_prefixes, 0), dat_off(n_prefixes, 0), dat_len(n_prefixes, 0) {}
};

// Reusable encode buffers, so a build allocates them once instead of per bucket.
struct BucketScratch {
    std::vector<uint32_t> suffixes, counts, cells;
    std::vector<uint8_t> suffix_block, data_block;
};

// Encodes one bucket (sorted pairs, duplicates allowed) and appends its suffix block and data
// block to the two streams, filling the bucket's table entries and advancing positions and counters.
// A bucket without pairs writes nothing.
void flush_bucket(uint64_t bucket, const SuffixCell* pairs, size_t n_pairs, OutFile& suffix_stream,
                  OutFile& data_stream, uint64_t& suffix_pos, uint64_t& data_pos, BucketTable& table,
                  uint64_t& n_kmers, uint64_t& n_buckets, BucketScratch& scratch);

class IndexWriter {
public:
    // Opens "suffixes.bin" and "data.bin" in an existing directory and writes the 4-byte start of
    // "suffixes.bin". A "meta.json" already there is removed first, so that a run that fails midway
    // never leaves a directory that looks finished. Opening failures raise OSError(open_error).
    IndexWriter(const std::string& dir, const IndexGeometry& geometry,
                const std::string& open_error = "Cannot open output");

    // Buckets must come in strictly ascending order and below n_prefixes (ValueError otherwise).
    void write_bucket(uint64_t bucket, const SuffixCell* pairs, size_t n_pairs);
    void write_bucket(uint64_t bucket, const std::vector<SuffixCell>& pairs) {
        write_bucket(bucket, pairs.data(), pairs.size());
    }

    // Closes the streams, writes "pi.bin", then "meta.json". Returns the final counts.
    IndexCounts finish(uint64_t n_cells);
    // Same, for writers whose header carries other keys: meta_text renders it from the final counts.
    IndexCounts finish(const std::function<std::string(const IndexCounts&)>& meta_text);

    const IndexGeometry& geometry() const { return geometry_; }
    const IndexCounts& counts() const { return counts_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    IndexGeometry geometry_;
    BucketTable table_;
    OutFile suffixes_, data_;
    uint64_t suffix_pos_ = 4, data_pos_ = 0;
    IndexCounts counts_;
    int64_t last_bucket_ = -1;
    BucketScratch scratch_;
};

// Writes "pi.bin" (20 x n_prefixes zero bytes), a 4-byte "suffixes.bin", an empty "data.bin" and
// "meta.json" with no k-mers. l_suffix is recorded as given.
void write_empty_index(const std::string& dir, int kmer_size, int l_prefix, int l_suffix, uint64_t n_cells);

// Writes the three table arrays back to back.
void write_bucket_table(const std::string& path, const BucketTable& table);

}  // namespace tesko
