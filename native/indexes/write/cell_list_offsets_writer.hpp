// "cell_list_offsets.bin" for an index: written by a post pass over a finished index (it reads the
// bucket table, the suffix blocks and the data blocks), or while the index's buckets are written
// (CellListOffsetsBuilder), from the blocks still in memory. Both record, for every step-th k-mer of
// each bucket, its suffix and where its suffix, count and cell list lie, through cell_list_record,
// and give the same bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/read/prefix_index.hpp"

namespace tesko {

class Host;

// Writes the sidecar of the open `index` to `path` (CorruptIndex naming the index file when a
// bucket does not decode; nothing is left at `path` on failure). Checks for interrupts every
// 65,536 buckets. Returns the bytes written.
uint64_t write_cell_list_offsets(const PrefixIndex& index, const std::string& path, uint32_t step, Host& host);

// The record of one bucket from its suffix block `sblock` (n k-mers: count, first suffix, deltas,
// counts; known to decode) and its data block `dblock` of dl bytes, written to `out`
// (cell_list_record_bytes(n, dl, step) bytes; none when the bucket has no sampled k-mer). Returns
// the bytes written, or -1 when the data block does not hold the cell lists the counts promise.
int64_t cell_list_record(const uint8_t* sblock, const uint8_t* dblock, uint32_t dl, uint64_t n, uint32_t step,
                         uint8_t* out);

// The same sidecar built while an index's buckets are written in ascending order: each bucket's
// entries are added as they are computed, so that the index files are never read back. The file is
// complete only after finish(); destroying an unfinished builder removes it.
class CellListOffsetsBuilder {
public:
    CellListOffsetsBuilder(const std::string& path, uint32_t step, int l_prefix, uint64_t n_prefixes);
    CellListOffsetsBuilder(const CellListOffsetsBuilder&) = delete;
    CellListOffsetsBuilder& operator=(const CellListOffsetsBuilder&) = delete;
    ~CellListOffsetsBuilder();

    uint32_t step() const { return step_; }
    // Bucket p (above the last one added) of n k-mers, with its record (cell_list_record's bytes).
    void add(uint64_t p, uint64_t n, const uint8_t* entries, uint64_t bytes) {
        if (p >= table_base_ + kTableChunk) flush_table(p);
        const uint64_t end = p - table_base_;
        for (uint64_t i = table_fill_; i <= end; ++i) table_[i] = at_;
        table_fill_ = end + 1;
        at_ += bytes;
        n_kmers_ += n;
        if (bytes) add_entries(entries, bytes);
    }
    // The records of buckets lo, lo + 1, ..., lo + m - 1 (above the last one added), given as a
    // whole sidecar's table of m + 1 offsets into `entries`, and their k-mers in all.
    void add_slice(uint64_t lo, uint64_t m, const uint64_t* table, const uint8_t* entries, uint64_t n_kmers) {
        for (uint64_t j = 0; j < m; ++j)
            if (table[j + 1] != table[j]) add(lo + j, 0, entries + table[j], table[j + 1] - table[j]);
        n_kmers_ += n_kmers;
    }
    // Once the index files are complete (their sizes given): the header, the chunk checksums and the
    // trailer. Returns the sidecar's bytes.
    uint64_t finish(const IndexFileSizes& sizes);

private:
    static constexpr uint64_t kTableChunk = 65536;
    static constexpr size_t kEntryBuffer = size_t{1} << 20;
    void flush_table(uint64_t next_bucket);
    void add_entries(const uint8_t* entries, uint64_t bytes);
    void flush_entries();
    void pwrite_all(const void* data, size_t size, uint64_t offset);

    std::string path_;
    int fd_ = -1;
    bool finished_ = false;
    uint32_t step_;
    int l_prefix_;
    uint64_t n_prefixes_;
    std::unique_ptr<uint64_t[]> table_;  // table entries [table_base_, table_base_ + table_fill_)
    uint64_t table_base_ = 0, table_fill_ = 0;
    std::unique_ptr<uint8_t[]> entries_;
    size_t entries_fill_ = 0;
    uint64_t entries_written_ = 0;
    uint64_t at_ = 0, n_kmers_ = 0;
};

}  // namespace tesko
