#include "common/code_sort.hpp"

#include <vector>

namespace tesko {

namespace {
// Above this many codes sharing the sorted top bits, a group is finished by std::sort instead of
// insertion (skewed batches must not turn the finishing pass quadratic).
constexpr uint64_t kInsertionRun = 32;
}  // namespace

void radix_sort_bits(const uint64_t* __restrict codes, uint64_t n, int low_bit, int top_bit, uint64_t* __restrict out,
                     uint64_t* __restrict tmp) {
    const int bits = top_bit - low_bit;
    const int passes = (bits + 10) / 11;
    const int width = (bits + passes - 1) / passes;
    const uint64_t radix = uint64_t{1} << width;
    const uint64_t dmask = radix - 1;
    std::vector<uint64_t> hist(static_cast<size_t>(passes) * radix, 0);
    uint64_t* h = hist.data();
    if (passes == 2) {
        uint64_t* h1 = h + radix;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t c = codes[i] >> low_bit;
            ++h[c & dmask];
            ++h1[(c >> width) & dmask];
        }
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t c = codes[i] >> low_bit;
            for (int d = 0; d < passes; ++d) ++h[d * radix + ((c >> (width * d)) & dmask)];
        }
    }
    int digits[8];
    int n_digits = 0;  // a digit shared by every code costs no pass
    for (int d = 0; d < passes; ++d)
        if (h[d * radix + (((codes[0] >> low_bit) >> (width * d)) & dmask)] != n) digits[n_digits++] = d;
    if (n_digits == 0) {
        std::copy(codes, codes + n, out);
        return;
    }
    const uint64_t* src = codes;
    uint64_t* dst = n_digits % 2 ? out : tmp;
    for (int k = 0; k < n_digits; ++k) {
        const int d = digits[k];
        uint64_t* hd = h + d * radix;
        const int sh = low_bit + width * d;
        uint64_t sum = 0;
        for (uint64_t v = 0; v < radix; ++v) {
            const uint64_t c = hd[v];
            hd[v] = sum;
            sum += c;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t c = src[i];
            dst[hd[(c >> sh) & dmask]++] = c;
        }
        src = dst;
        dst = dst == out ? tmp : out;
    }
}

// Finishes v[0, n), already ordered by the bits from low_bit up: only codes sharing those bits can
// be out of order, and those groups are short, so one pass finds the rare descent and sorts just
// the group around it.
void sort_within_groups(uint64_t* v, uint64_t n, int low_bit) {
    for (uint64_t i = 1; i < n; ++i) {
        if (v[i] >= v[i - 1]) continue;
        const uint64_t g = v[i] >> low_bit;
        uint64_t lo = i - 1;
        while (lo > 0 && (v[lo - 1] >> low_bit) == g) --lo;
        uint64_t hi = i + 1;
        while (hi < n && (v[hi] >> low_bit) == g) ++hi;
        if (hi - lo > kInsertionRun) {
            std::sort(v + lo, v + hi);
        } else {
            for (uint64_t k = i; k < hi; ++k) {
                const uint64_t x = v[k];
                uint64_t j = k;
                for (; j > lo && v[j - 1] > x; --j) v[j] = v[j - 1];
                v[j] = x;
            }
        }
        i = hi - 1;
    }
}

}  // namespace tesko
