// "cell_list_offsets.bin": where the cell lists of every step-th k-mer of a bucket start within its
// data block, so that a lookup decodes from the nearest sampled list instead of from the start of
// the block. Optional: an index without it answers the same, only reading whole blocks.
//
// Layout (little-endian):
//   header, 64 bytes: magic u32, version u32, step u32, l_prefix u32, then the sizes of "pi.bin",
//     "suffixes.bin" and "data.bin" the file was written for (u64 each), n_kmers u64, entry_bytes
//     u64, chunk_shift u32, 4 zero bytes;
//   bucket table: u64 x (n_prefixes + 1), where each bucket's entries start in the entry area
//     (the first is 0, the last entry_bytes);
//   entries: per bucket of n k-mers, the offsets of the lists of k-mers step, 2 x step, ... below n
//     within its data block, as u16 when the block is shorter than 65,536 bytes, else as u32;
//   chunk checksums: per chunk of 2^chunk_shift buckets, the CRC-32C of its table entries (its
//     first bucket's to the one after its last bucket's, both included) followed by its entries;
//   trailer: CRC-32C of every byte before it, u32.
// A query checks a chunk's checksum the first time it touches the chunk, so that opening reads
// no more than the header and a damaged entry is never used; verification checks the trailer.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/file_io.hpp"

namespace tesko {

inline constexpr const char* kCellListOffsetsFile = "cell_list_offsets.bin";
constexpr uint32_t kCellListOffsetsMagic = 0x4F4C4B54;  // "TKLO"
constexpr uint32_t kCellListOffsetsVersion = 1;
constexpr uint64_t kCellListOffsetsHeaderBytes = 64;
constexpr uint32_t kDefaultCellListStep = 4;
constexpr uint32_t kMaxCellListStep = 65536;
constexpr uint32_t kCellListChunkShift = 12;

// Entry width of a bucket whose data block has `data_length` bytes.
inline uint32_t cell_list_entry_width(uint32_t data_length) { return data_length < 65536 ? 2 : 4; }
// Entries of a bucket of n k-mers: the lists of k-mers step, 2 x step, ... below n.
inline uint64_t cell_list_entry_count(uint32_t n, uint32_t step) { return n == 0 ? 0 : (n - 1) / step; }

// The sizes a sidecar is tied to: a sidecar written for other files must not be trusted.
struct IndexFileSizes {
    uint64_t pi = 0, suffixes = 0, data = 0;
};

// A read-only view of the sidecar. open() maps it and checks (without reading it whole) magic,
// version, step, the geometry and file sizes it was written for, and its own size; any mismatch
// throws CorruptIndex naming the file. bucket_entries() checks the checksum of a bucket's chunk
// the first time and the bucket's entry count, so a lookup never uses a damaged entry nor reads
// outside the mapping.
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

    // The entries of bucket p (n k-mers, data block of dl bytes): false when its chunk does not
    // match its checksum or the table disagrees with the bucket (the caller reports corruption).
    bool bucket_entries(uint64_t p, uint32_t n, uint32_t dl, const uint8_t*& entries) const {
        const uint64_t c = p >> chunk_shift_;
        if (!checked_[c].load(std::memory_order_acquire) && !check_chunk(c)) return false;
        const uint64_t lo = load64(table_ + 8 * p), hi = load64(table_ + 8 * p + 8);
        if (lo > hi || hi > entry_bytes_ || hi - lo != cell_list_entry_width(dl) * cell_list_entry_count(n, step_))
            return false;
        entries = entries_ + lo;
        return true;
    }
    void prefetch(uint64_t p) const { __builtin_prefetch(table_ + 8 * p); }
    // Offset of sampled list m (1-based) among a bucket's entries.
    static uint32_t entry(const uint8_t* entries, uint32_t dl, uint64_t m) {
        if (cell_list_entry_width(dl) == 2) {
            uint16_t v;
            __builtin_memcpy(&v, entries + 2 * (m - 1), 2);
            return v;
        }
        uint32_t v;
        __builtin_memcpy(&v, entries + 4 * (m - 1), 4);
        return v;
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
