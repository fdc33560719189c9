// The insertion-ordered hash containers keyed by 64-bit k-mer / barcode codes.
#pragma once
#include <cstdint>

#include "common/ordered_map.hpp"

namespace tesko::barcodes {

inline constexpr float kCodeMapLoadFactor = 0.8f;

template <class T>
using CodeMap = OrderedMap<uint64_t, T>;
using CodeSet = OrderedSet<uint64_t>;

template <class M>
M make_code_container() {
    M m;
    m.max_load_factor(kCodeMapLoadFactor);
    return m;
}

}  // namespace tesko::barcodes
