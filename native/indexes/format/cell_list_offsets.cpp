/*
 * Maps and validates a cell list offsets file. It holds a header, a table of n_prefixes + 1 u64
 * offsets into an entry area, the entries, and then a CRC32C for each chunk of 2^chunk_shift
 * buckets. open checks the header against the index's l_prefix and file sizes and sets members
 * only after every check passes. Chunk checksums are verified later, chunk by chunk, by
 * check_chunk, which records each chunk that passes in an atomic flag.
 */
#include "indexes/format/cell_list_offsets.hpp"

#include <algorithm>
#include <cstdio>

#include "common/checksum.hpp"
#include "common/errors.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

namespace {
uint64_t load64_at(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}
}  // namespace

// The checksum covers the chunk's table entries, including the entry just after it, and then the
// entry bytes those offsets bound. With chunk_shift 2 and 16 prefixes, chunk 1 covers table
// entries 4 to 8, which is 40 bytes.
uint32_t cell_list_chunk_crc(const uint8_t* table, const uint8_t* entries, uint64_t n_prefixes, uint32_t chunk_shift,
                             uint64_t c) {
    const uint64_t first = c << chunk_shift;
    const uint64_t last = std::min(n_prefixes, (c + 1) << chunk_shift);  // the table entry after the chunk
    Crc32c crc;
    crc.update(table + 8 * first, 8 * (last - first + 1));
    const uint64_t lo = load64_at(table + 8 * first), hi = load64_at(table + 8 * last);
    crc.update(entries + lo, hi - lo);
    return crc.value();
}

void CellListOffsets::open(const std::string& path, int l_prefix, const IndexFileSizes& sizes) {
    MappedFile map(path);
    const auto fail = [&](const std::string& what) {
        throw CorruptIndex::of(path, -1, path + " " + what);
    };
    const uint8_t* h = map.data();
    if (map.size() < kCellListOffsetsHeaderBytes + 4) fail("is shorter than its header");
    if (load_u32(h) != kCellListOffsetsMagic) fail("is not a cell list offset file (wrong magic)");
    // The first version held cell list offsets alone: queries answer the same without it.
    if (load_u32(h + 4) == 1) return;
    if (load_u32(h + 4) != kCellListOffsetsVersion)
        fail("has version " + std::to_string(load_u32(h + 4)) + ", this reader reads version " +
             std::to_string(kCellListOffsetsVersion));
    const uint32_t step = load_u32(h + 8);
    if (step == 0 || step > kMaxCellListStep) fail("has a step of " + std::to_string(step));
    if (load_u32(h + 12) != static_cast<uint32_t>(l_prefix))
        fail("was written for l_prefix=" + std::to_string(load_u32(h + 12)) + ", the index has " +
             std::to_string(l_prefix));
    if (load64_at(h + 16) != sizes.pi || load64_at(h + 24) != sizes.suffixes || load64_at(h + 32) != sizes.data)
        fail("was written for other index files (their sizes differ)");
    const uint32_t chunk_shift = load_u32(h + 56);
    // A shift above 30 is refused before it is used to divide the prefixes into chunks.
    if (chunk_shift > 30) fail("has a chunk size of 2^" + std::to_string(chunk_shift) + " buckets");
    const uint64_t n_prefixes = uint64_t{1} << (2 * l_prefix);
    // Rounds up. With 16 prefixes and chunk_shift 3 there are 2 chunks, and with 16 prefixes and
    // chunk_shift 5 there is 1.
    const uint64_t n_chunks = ((n_prefixes - 1) >> chunk_shift) + 1;
    const uint64_t entry_bytes = load64_at(h + 48);
    const uint64_t fixed = kCellListOffsetsHeaderBytes + 8 * (n_prefixes + 1) + 4 * n_chunks + 4;
    if (map.size() < fixed || map.size() - fixed != entry_bytes)
        fail("has " + std::to_string(map.size()) + " bytes, its header promises " +
             (entry_bytes > UINT64_MAX - fixed ? std::string("more") : std::to_string(fixed + entry_bytes)));
    const uint8_t* table = h + kCellListOffsetsHeaderBytes;
    // The first offset must be 0 and the last must equal entry_bytes, so the whole table lies
    // within the entries.
    if (load64_at(table) != 0 || load64_at(table + 8 * n_prefixes) != entry_bytes)
        fail("has a bucket table that does not span its entries");
    // All members are assigned only here, so a failed open leaves them untouched.
    map_ = std::move(map);
    path_ = path;
    step_ = step;
    chunk_shift_ = chunk_shift;
    n_prefixes_ = n_prefixes;
    n_chunks_ = n_chunks;
    table_ = table;
    entries_ = table_ + 8 * (n_prefixes + 1);
    chunk_crcs_ = entries_ + entry_bytes;
    entry_bytes_ = entry_bytes;
    // Every chunk starts unchecked. check_chunk sets a flag with release order once its checksum
    // matches.
    checked_.reset(new std::atomic<uint8_t>[n_chunks]);
    for (uint64_t c = 0; c < n_chunks; ++c) checked_[c].store(0, std::memory_order_relaxed);
}

bool CellListOffsets::check_chunk(uint64_t c) const {
    // The chunk's table entries must bound its entries before they are read for the checksum.
    const uint64_t first = c << chunk_shift_;
    const uint64_t last = std::min(n_prefixes_, (c + 1) << chunk_shift_);
    const uint64_t lo = load64(table_ + 8 * first), hi = load64(table_ + 8 * last);
    // The bounds are tested first, so the checksum never reads past the entry area when a table
    // entry is damaged. A failing chunk keeps its flag at 0.
    if (lo > hi || hi > entry_bytes_) return false;
    if (cell_list_chunk_crc(table_, entries_, n_prefixes_, chunk_shift_, c) != load_u32(chunk_crcs_ + 4 * c))
        return false;
    checked_[c].store(1, std::memory_order_release);
    return true;
}

void CellListOffsets::reset() {
    // Drops the mapping and zeroes every pointer and size, leaving the object as if never opened.
    map_.reset();
    path_.clear();
    table_ = entries_ = chunk_crcs_ = nullptr;
    entry_bytes_ = n_prefixes_ = n_chunks_ = 0;
    step_ = chunk_shift_ = 0;
    checked_.reset();
}

uint32_t checked_cell_list_step(int64_t step) {
    // 0 is allowed and means no offsets file is written.
    if (step < 0 || step > kMaxCellListStep)
        throw ValueError("cell_list_step must be between 0 and " + std::to_string(kMaxCellListStep) + ", got " +
                         std::to_string(step));
    return static_cast<uint32_t>(step);
}

}  // namespace tesko
