#include "indexes/format/cell_list_offsets.hpp"

#include "common/checksum.hpp"
#include "common/errors.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

void CellListOffsets::open(const std::string& path, int l_prefix, const IndexFileSizes& sizes) {
    MappedFile map(path);
    const auto fail = [&](const std::string& what) {
        throw CorruptIndex(path, -1, "Corrupt index: " + path + " " + what);
    };
    const uint8_t* h = map.data();
    if (map.size() < kCellListOffsetsHeaderBytes + 4) fail("is shorter than its header");
    const auto u64 = [&](uint64_t at) {
        uint64_t v;
        __builtin_memcpy(&v, h + at, 8);
        return v;
    };
    if (load_u32(h) != kCellListOffsetsMagic) fail("is not a cell list offset file (wrong magic)");
    if (load_u32(h + 4) != kCellListOffsetsVersion)
        fail("has version " + std::to_string(load_u32(h + 4)) + ", this reader reads version " +
             std::to_string(kCellListOffsetsVersion));
    const uint32_t step = load_u32(h + 8);
    if (step == 0 || step > kMaxCellListStep) fail("has a step of " + std::to_string(step));
    if (load_u32(h + 12) != static_cast<uint32_t>(l_prefix))
        fail("was written for l_prefix=" + std::to_string(load_u32(h + 12)) + ", the index has " +
             std::to_string(l_prefix));
    if (u64(16) != sizes.pi || u64(24) != sizes.suffixes || u64(32) != sizes.data)
        fail("was written for other index files (their sizes differ)");
    const uint64_t n_prefixes = uint64_t{1} << (2 * l_prefix);
    const uint64_t entry_bytes = u64(48);
    const uint64_t table_bytes = 8 * (n_prefixes + 1);
    const uint64_t body = map.size() - kCellListOffsetsHeaderBytes - 4;
    if (body < table_bytes || body - table_bytes != entry_bytes)
        fail("has " + std::to_string(map.size()) + " bytes, its header promises " +
             std::to_string(kCellListOffsetsHeaderBytes + table_bytes + entry_bytes + 4));
    const uint32_t stored = load_u32(h + map.size() - 4);
    const uint32_t crc = Crc32c::of(h, map.size() - 4);
    if (crc != stored) {
        char got[9], want[9];
        std::snprintf(got, sizeof got, "%08x", crc);
        std::snprintf(want, sizeof want, "%08x", stored);
        fail(std::string("does not match its checksum (crc32c ") + got + ", the file records " + want + ")");
    }
    map_ = std::move(map);
    path_ = path;
    step_ = step;
    table_ = map_.data() + kCellListOffsetsHeaderBytes;
    entries_ = table_ + table_bytes;
    entry_bytes_ = entry_bytes;
}

void CellListOffsets::reset() {
    map_.reset();
    path_.clear();
    table_ = entries_ = nullptr;
    entry_bytes_ = 0;
    step_ = 0;
}

}  // namespace tesko
