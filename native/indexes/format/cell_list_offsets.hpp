// "cell_list_offsets.bin": for every step-th k-mer of a bucket, its suffix, where its suffix and
// its count lie in the bucket's suffix block and where its cell list starts in the data block, so
// that a lookup decodes from the nearest sampled k-mer instead of from the start of both blocks.
// Optional: an index without it answers the same, only decoding whole blocks.
//
// Layout (little-endian):
//   header, 64 bytes: magic u32, version u32, step u32, l_prefix u32, then the sizes of "pi.bin",
//     "suffixes.bin" and "data.bin" the file was written for (u64 each), n_kmers u64, entry_bytes
//     u64, chunk_shift u32, 4 zero bytes;
//   bucket table: u64 x (n_prefixes + 1), where each bucket's record starts in the entry area
//     (the first is 0, the last entry_bytes);
//   records: a bucket of n k-mers with m = (n - 1) / step sampled k-mers (step, 2 x step, ...) has
//     none when m is 0, else, with offsets within its suffix block as u16 when 10 x n + 3 (the
//     most a block of n suffixes can take) is below 65,536, else as u32, and offsets within its
//     data block as u16 when that block is shorter than 65,536 bytes, else as u32:
//       the offset of the block's first count;
//       m suffixes (u32), of k-mers step, 2 x step, ...;
//       m suffix offsets: where the difference to the next suffix follows each sampled suffix;
//       m count offsets: where each sampled k-mer's count starts;
//       m cell list offsets: where each sampled k-mer's cell list starts;
//   chunk checksums: per chunk of 2^chunk_shift buckets, the CRC-32C of its table entries (its
//     first bucket's to the one after its last bucket's, both included) followed by its records;
//   trailer: CRC-32C of every byte before it, u32.
// A query checks a chunk's checksum the first time it touches the chunk, so that opening reads
// no more than the header and a damaged record is never used; verification checks the trailer.
// Version 1 files (cell list offsets alone) are read as absent: rewriting the file upgrades them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/file_io.hpp"

namespace tesko {

inline constexpr const char* kCellListOffsetsFile = "cell_list_offsets.bin";
constexpr uint32_t kCellListOffsetsMagic = 0x4F4C4B54;  // "TKLO"
constexpr uint32_t kCellListOffsetsVersion = 2;
constexpr uint64_t kCellListOffsetsHeaderBytes = 64;
constexpr uint32_t kDefaultCellListStep = 4;
constexpr uint32_t kMaxCellListStep = 65536;

// A build's cell_list_step (0: no sidecar with the buckets); ValueError outside [0, kMaxCellListStep].
uint32_t checked_cell_list_step(int64_t step);
constexpr uint32_t kCellListChunkShift = 12;

// Width of a data block offset of a bucket whose data block has `data_length` bytes.
inline uint32_t cell_list_entry_width(uint32_t data_length) { return data_length < 65536 ? 2 : 4; }
// Width of a suffix block offset of a bucket of n k-mers.
inline uint32_t suffix_entry_width(uint32_t n) { return 10 * uint64_t{n} + 3 < 65536 ? 2 : 4; }
// Sampled k-mers of a bucket of n k-mers: step, 2 x step, ... below n.
inline uint64_t cell_list_entry_count(uint32_t n, uint32_t step) { return n == 0 ? 0 : (n - 1) / step; }
// Bytes of the record of a bucket of n k-mers whose data block has dl bytes.
inline uint64_t cell_list_record_bytes(uint32_t n, uint32_t dl, uint32_t step) {
    const uint64_t m = cell_list_entry_count(n, step);
    if (m == 0) return 0;
    const uint64_t ws = suffix_entry_width(n);
    return ws + m * (4 + 2 * ws + cell_list_entry_width(dl));
}

// One bucket's record, read field by field (m sampled k-mers; sample j is k-mer j x step, 1 <= j <= m).
struct OffsetRecord {
    const uint8_t* p = nullptr;
    uint64_t m = 0;
    uint32_t ws = 2, wd = 2;

    static uint32_t load(const uint8_t* at, uint32_t width) {
        if (width == 2) {
            uint16_t v;
            __builtin_memcpy(&v, at, 2);
            return v;
        }
        uint32_t v;
        __builtin_memcpy(&v, at, 4);
        return v;
    }
    uint32_t first_count() const { return load(p, ws); }
    const uint8_t* suffixes() const { return p + ws; }
    uint32_t suffix(uint64_t j) const { return load(p + ws + 4 * (j - 1), 4); }
    uint32_t suffix_offset(uint64_t j) const { return load(p + ws + 4 * m + ws * (j - 1), ws); }
    uint32_t count_offset(uint64_t j) const { return load(p + ws + (4 + ws) * m + ws * (j - 1), ws); }
    uint32_t cell_list_offset(uint64_t j) const { return load(p + ws + (4 + 2 * ws) * m + wd * (j - 1), wd); }
};

// The sizes a sidecar is tied to: a sidecar written for other files must not be trusted.
struct IndexFileSizes {
    uint64_t pi = 0, suffixes = 0, data = 0;
};

// A read-only view of the sidecar. open() maps it and checks (without reading it whole) magic,
// version, step, the geometry and file sizes it was written for, and its own size; any mismatch
// throws CorruptIndex naming the file, and a version 1 file leaves the view absent. bucket_record()
// checks the checksum of a bucket's chunk the first time and the bucket's record size, so a
// lookup never uses a damaged record nor reads outside the mapping.
class CellListOffsets {
public:
    CellListOffsets() = default;
    CellListOffsets(CellListOffsets&&) = default;
    CellListOffsets& operator=(CellListOffsets&&) = default;

    void open(const std::string& path, int l_prefix, const IndexFileSizes& sizes);
    void reset();
    bool present() const { return table_ != nullptr; }
    uint32_t step() const { return step_; }
    const std::string& path() const { return path_; }
    uint64_t file_bytes() const { return map_.size(); }
    const uint8_t* data() const { return map_.data(); }

    // The record of bucket p (n k-mers, data block of dl bytes): false when its chunk does not
    // match its checksum or the table disagrees with the bucket (the caller reports corruption).
    // A bucket without sampled k-mers has an empty record (m = 0).
    bool bucket_record(uint64_t p, uint32_t n, uint32_t dl, OffsetRecord& rec) const {
        const uint64_t c = p >> chunk_shift_;
        if (!checked_[c].load(std::memory_order_acquire) && !check_chunk(c)) return false;
        const uint64_t lo = load64(table_ + 8 * p), hi = load64(table_ + 8 * p + 8);
        if (lo > hi || hi > entry_bytes_ || hi - lo != cell_list_record_bytes(n, dl, step_)) return false;
        rec.p = entries_ + lo;
        rec.m = cell_list_entry_count(n, step_);
        rec.ws = suffix_entry_width(n);
        rec.wd = cell_list_entry_width(dl);
        return true;
    }
    void prefetch(uint64_t p) const { __builtin_prefetch(table_ + 8 * p); }
    // Starts loading the first cache lines of bucket p's record (its table entry should be cached).
    void prefetch_record(uint64_t p) const {
        const uint64_t lo = load64(table_ + 8 * p), hi = load64(table_ + 8 * p + 8);
        if (lo < hi && hi <= entry_bytes_) {
            __builtin_prefetch(entries_ + lo);
            if (hi - lo > 64) __builtin_prefetch(entries_ + lo + 64);
        }
    }

private:
    static uint64_t load64(const uint8_t* p) {
        uint64_t v;
        __builtin_memcpy(&v, p, 8);
        return v;
    }
    // Cold path: checks chunk c against its checksum and remembers a match.
    bool check_chunk(uint64_t c) const;

    MappedFile map_;
    std::string path_;
    const uint8_t* table_ = nullptr;
    const uint8_t* entries_ = nullptr;
    const uint8_t* chunk_crcs_ = nullptr;
    uint64_t entry_bytes_ = 0, n_prefixes_ = 0, n_chunks_ = 0;
    uint32_t step_ = 0, chunk_shift_ = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> checked_;
};

// Checksum of chunk c of a sidecar's table and entries (the writer's and the reader's rule).
uint32_t cell_list_chunk_crc(const uint8_t* table, const uint8_t* entries, uint64_t n_prefixes, uint32_t chunk_shift,
                             uint64_t c);

}  // namespace tesko
