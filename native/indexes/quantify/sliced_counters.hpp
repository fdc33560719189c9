// Counters of 64 cells at once, bit-sliced: plane i holds bit i of every cell's count, so adding
// one to the cells of a 64-bit mask is a ripple of a few word operations instead of one
// load-modify-store per cell, and comparing all counts with a constant takes one pass over the
// planes. P planes hold counts up to 2^P - 1; a fixed P keeps the planes in registers.
#pragma once
#include <array>
#include <cstdint>

namespace tesko {

template <unsigned P>
class SlicedCounters {
    static_assert(P >= 1 && P <= 32);

public:
    // One more for every cell of `mask`. The caller keeps counts below 2^P.
    void add(uint64_t mask) {
        uint64_t carry = mask;
        for (unsigned i = 0; i < P; ++i) {
            const uint64_t p = plane_[i];
            plane_[i] = p ^ carry;
            carry &= p;
        }
    }

    // Cells whose count is above t, and those whose count is exactly t.
    struct Comparison {
        uint64_t above;
        uint64_t equal;
    };
    Comparison compare(uint64_t t) const {
        if ((t >> P) != 0) return {0, 0};  // t beyond every count
        uint64_t above = 0, equal = ~uint64_t{0};
        for (unsigned i = P; i-- > 0;) {
            if ((t >> i) & 1) {
                equal &= plane_[i];
            } else {
                above |= equal & plane_[i];
                equal &= ~plane_[i];
            }
        }
        return {above, equal};
    }

private:
    std::array<uint64_t, P> plane_{};
};

}  // namespace tesko
