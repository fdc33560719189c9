// Counters of 64 cells at once, bit-sliced: plane i holds bit i of every cell's count, so adding
// one to the cells of a 64-bit mask is a ripple of a few word operations instead of one
// load-modify-store per cell, and comparing all counts with a constant takes one pass over the
// planes.
#pragma once
#include <bit>
#include <cstdint>

namespace tesko {

class SlicedCounters {
public:
    // Counts of up to max_count, all zero.
    explicit SlicedCounters(uint32_t max_count) : planes_(static_cast<unsigned>(std::bit_width(max_count))) {
        for (unsigned i = 0; i < planes_; ++i) plane_[i] = 0;
    }

    // One more for every cell of `mask`. The caller keeps counts within max_count.
    void add(uint64_t mask) {
        uint64_t carry = mask;
        for (unsigned i = 0; i < planes_; ++i) {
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
        if ((t >> planes_) != 0) return {0, 0};  // t beyond every count
        uint64_t above = 0, equal = ~uint64_t{0};
        for (unsigned i = planes_; i-- > 0;) {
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
    unsigned planes_;
    uint64_t plane_[32];  // the first planes_ in use
};

}  // namespace tesko
