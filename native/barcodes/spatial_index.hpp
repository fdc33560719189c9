// The barcode dictionary: barcode code -> 32-bit identifier, plus the coordinate lists the
// identifiers point into. Other native modules hold a SpatialIndex& and call lookup()/contains()
// once per read, so those are header-defined.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "barcodes/code_map.hpp"

namespace tesko::barcodes {

struct FloatCoord {
    float x, y;
};
struct StomicsCoord {
    uint16_t x, y;
};

class SpatialIndex {
public:
    using Map = CodeMap<uint32_t>;

    SpatialIndex() : index_(make_code_container<Map>()) {}

    // Identifier of `code`, 0 when absent (0 is also a real identifier in coordinate indexes:
    // use contains() to tell them apart).
    uint32_t lookup(uint64_t code) const noexcept {
        auto it = index_.find(code);
        return it == index_.end() ? 0u : it->second;
    }
    uint32_t get_key(uint64_t code) const noexcept { return lookup(code); }
    bool contains(uint64_t code) const noexcept { return index_.find(code) != index_.end(); }
    // contains() and lookup() in one probe: true and `id` set when present.
    bool find(uint64_t code, uint32_t& id) const noexcept {
        auto it = index_.find(code);
        if (it == index_.end()) return false;
        id = it->second;
        return true;
    }

    // index[code] = value; an existing code keeps its place in the order. Throws std::bad_alloc,
    // or OverflowError when the map cannot grow further.
    void add(uint64_t code, uint32_t value);

    // The lowest `length` 2-bit groups of `code` in reverse group order (0 for length <= 0).
    static uint64_t reverse_barcode(uint64_t code, int32_t length) noexcept {
        uint64_t result = 0;
        for (int32_t i = 0; i < length; ++i) {
            result = (result << 2) | (code & 3u);
            code >>= 2;
        }
        return result;
    }

    size_t num_items() const noexcept { return index_.size(); }
    const Map& map() const noexcept { return index_; }
    const std::vector<FloatCoord>& coords() const noexcept { return coords_; }
    const std::vector<StomicsCoord>& coords_stomics() const noexcept { return coords_stomics_; }
    void set_coords(std::vector<FloatCoord> coords) { coords_ = std::move(coords); }

    // Spatial index file: u64 N, then N x (u64 code, f32 x, f32 y). ValueError when an identifier
    // is not a position in coords(); OSError on any open or write failure.
    void save_binary(const std::string& path) const;
    // Both loaders validate the whole file before replacing anything: on error the previous
    // contents stay. load_binary keeps coords_stomics untouched.
    void load_binary(const std::string& path);
    void load_binary_stomics(const std::string& path, int32_t barcode_length);

private:
    Map index_;
    std::vector<FloatCoord> coords_;
    std::vector<StomicsCoord> coords_stomics_;
};

}  // namespace tesko::barcodes
