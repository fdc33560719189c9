// The insertion-ordered hash containers keyed by 64-bit k-mer / barcode codes.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

namespace tesko::barcodes {

// Codes are packed bases: their low bits are often shared by many keys (for example all codes of
// one prefix length), so the identity hash of std::hash would cluster. A cheap mixer spreads them.
struct CodeHash {
    size_t operator()(uint64_t x) const noexcept {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
};

inline constexpr float kCodeMapLoadFactor = 0.8f;

template <class T>
using CodeMap = tsl::ordered_map<uint64_t, T, CodeHash, std::equal_to<uint64_t>,
                                 std::allocator<std::pair<uint64_t, T>>,
                                 std::vector<std::pair<uint64_t, T>>>;

using CodeSet = tsl::ordered_set<uint64_t, CodeHash, std::equal_to<uint64_t>, std::allocator<uint64_t>,
                                 std::vector<uint64_t>>;

template <class M>
M make_code_container() {
    M m;
    m.max_load_factor(kCodeMapLoadFactor);
    return m;
}

}  // namespace tesko::barcodes
