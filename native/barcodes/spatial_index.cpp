/*
 * Loads and saves the barcode-code-to-identifier map of SpatialIndex in two fixed-record binary
 * layouts, and writes the float layout back. Both loaders check the file size against the record
 * count before reading anything. Each one builds a fresh map and coordinate vector in locals and
 * moves them into the members only after every record has been read, so an exception partway
 * through leaves the previous index in place. Records are copied out of a byte buffer, filled in
 * batches, with memcpy in machine byte order. Each code's identifier is its record position, which
 * is also its index into the coordinate vector.
 */
#include "barcodes/spatial_index.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/file_io.hpp"

namespace tesko::barcodes {

namespace {

// Identifiers are uint32_t, so a file can hold at most this many records for each one to be
// numbered; it also keeps 16 * n from overflowing 64 bits.
constexpr uint64_t kMaxRecords = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kSpatialRecord = 16;  // u64 code, f32 x, f32 y
constexpr uint64_t kStomicsRecord = 16;  // u64 reversed code, i32 x, i32 y
// Records are read in batches so that buffered input is not asked for 16 bytes at a time.
constexpr size_t kBatchRecords = 4096;

}  // namespace

void SpatialIndex::add(uint64_t code, uint32_t value) {
    try {
        // The map signals that it cannot grow with std::length_error, which becomes the package's
        // OverflowError; std::bad_alloc is not caught and passes through unchanged.
        index_[code] = value;
    } catch (const std::length_error&) {
        throw OverflowError("The barcode index reached its maximum size");
    }
}

void SpatialIndex::save_binary(const std::string& path) const {
    // An identifier that is not a coordinate position (single-cell or STOmics index) has nothing
    // to write; refuse before the file is created or truncated.
    for (const auto& [code, id] : index_) {
        // After load_binary_stomics, coords_ is empty, so any non-empty index fails this check. An
        // empty index passes and writes just a zero count.
        if (id >= coords_.size())
            throw ValueError("Cannot save barcode index: identifier " + std::to_string(id) + " of barcode code " +
                             std::to_string(code) + " has no float coordinates (index has " +
                             std::to_string(coords_.size()) + " coordinate pairs)");
    }
    OutFile out(path, cannot_write_message(path));
    // An 8-byte count is followed by one 16-byte record per entry in map order. For example, 3
    // entries give 8 + 3 * 16 = 56 bytes, the exact size load_binary requires.
    out.write_value(static_cast<uint64_t>(index_.size()));
    for (const auto& [code, id] : index_) {
        const FloatCoord& c = coords_[id];
        out.write_value(code);
        out.write_value(c.x);
        out.write_value(c.y);
    }
    out.close();
}

void SpatialIndex::load_binary(const std::string& path) {
    InFile in(path);
    if (in.size() < 8)
        throw ValueError("Spatial index file " + path + " is truncated: " + std::to_string(in.size()) +
                         " bytes, the 8-byte record count is missing");
    const uint64_t n = in.read_value<uint64_t>();
    if (n > kMaxRecords)
        throw ValueError("Spatial index file " + path + " declares " + std::to_string(n) +
                         " records; identifiers are 32-bit, at most " + std::to_string(kMaxRecords));
    // Both trailing and missing bytes are rejected. For example, n = 2 requires exactly 8 + 32 =
    // 40 bytes.
    const uint64_t expected = 8 + kSpatialRecord * n;
    if (in.size() != expected)
        throw ValueError("Spatial index file " + path + " has " + std::to_string(in.size()) + " bytes, expected " +
                         std::to_string(expected) + " for " + std::to_string(n) + " records");

    Map index = make_code_container<Map>();
    std::vector<FloatCoord> coords;
    index.reserve(static_cast<size_t>(n));
    coords.reserve(static_cast<size_t>(n));
    // The buffer is on the stack and holds 4096 * 16 = 65536 bytes.
    uint8_t buf[kBatchRecords * kSpatialRecord];
    for (uint64_t i = 0; i < n;) {
        // The last batch is the remainder. For example, n = 10000 reads batches of 4096, 4096 and
        // 1808 records.
        size_t batch = static_cast<size_t>(std::min<uint64_t>(kBatchRecords, n - i));
        in.read(buf, batch * kSpatialRecord);
        for (size_t r = 0; r < batch; ++r, ++i) {
            const uint8_t* rec = buf + r * kSpatialRecord;
            uint64_t code;
            FloatCoord c;
            std::memcpy(&code, rec, 8);
            std::memcpy(&c.x, rec + 8, 4);
            std::memcpy(&c.y, rec + 12, 4);
            // A code that appears twice maps to its later record's position. The earlier record's
            // coordinate stays in coords with no code pointing at it, so num_items() can be
            // smaller than coords().size().
            index[code] = static_cast<uint32_t>(i);
            coords.push_back(c);
        }
    }
    index_ = std::move(index);
    coords_ = std::move(coords);
}

void SpatialIndex::load_binary_stomics(const std::string& path, int32_t barcode_length) {
    if (barcode_length < 1 || barcode_length > 32)
        throw ValueError("Barcode length must be between 1 and 32 base pairs");
    InFile in(path);
    // This layout has no header, so the record count comes from the file size alone. An empty file
    // gives an empty index.
    if (in.size() % kStomicsRecord != 0)
        throw ValueError("STOmics barcode file " + path + " has " + std::to_string(in.size()) +
                         " bytes, not a whole number of 16-byte records");
    const uint64_t n = in.size() / kStomicsRecord;
    if (n > kMaxRecords)
        throw ValueError("STOmics barcode file " + path + " holds " + std::to_string(n) +
                         " records; identifiers are 32-bit, at most " + std::to_string(kMaxRecords));

    Map index = make_code_container<Map>();
    std::vector<StomicsCoord> coords;
    index.reserve(static_cast<size_t>(n));
    coords.reserve(static_cast<size_t>(n));
    uint8_t buf[kBatchRecords * kStomicsRecord];
    for (uint64_t i = 0; i < n;) {
        size_t batch = static_cast<size_t>(std::min<uint64_t>(kBatchRecords, n - i));
        in.read(buf, batch * kStomicsRecord);
        for (size_t r = 0; r < batch; ++r, ++i) {
            const uint8_t* rec = buf + r * kStomicsRecord;
            uint64_t stored;
            uint32_t x, y;
            std::memcpy(&stored, rec, 8);
            std::memcpy(&x, rec + 8, 4);
            std::memcpy(&y, rec + 12, 4);
            // Codes are stored with their 2-bit groups reversed, and reverse_barcode restores the
            // order. For example, with length 3, stored 6 (groups 0,1,2) becomes 36 (groups
            // 2,1,0). Bits above 2 * length are dropped.
            index[reverse_barcode(stored, barcode_length)] = static_cast<uint32_t>(i);
            // Only the low 16 bits are kept (x modulo 65536).
            coords.push_back({static_cast<uint16_t>(x & 0xFFFFu), static_cast<uint16_t>(y & 0xFFFFu)});
        }
    }
    index_ = std::move(index);
    // Float coordinates from an earlier load would not match these identifiers, so they are
    // dropped.
    coords_.clear();
    coords_stomics_ = std::move(coords);
}

}  // namespace tesko::barcodes
