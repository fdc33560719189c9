#include "fastq/kmer_code.hpp"

namespace tesko {

void append_window_codes(const uint8_t* seq, size_t n, int k, size_t step, bool remove_low_complexity,
                         std::vector<uint64_t>& out) {
    const size_t ks = static_cast<size_t>(k);
    if (n < ks) return;
    const size_t windows = (n - ks) / step + 1;
    if (step >= ks) {
        // Windows do not overlap: encode each on its own, branch-free; a non-base sets bit 2.
        for (size_t w = 0; w < windows; ++w) {
            const uint8_t* p = seq + w * step;
            uint64_t code = 0;
            uint8_t bad = 0;
            for (size_t i = 0; i < ks; ++i) {
                uint8_t b = kBaseTable[p[i]];
                bad |= b;
                code = (code << 2) | (b & 3);
            }
            if (bad & kNoBase) continue;
            if (remove_low_complexity && is_low_complexity(code, k)) continue;
            out.push_back(code);
        }
        return;
    }
    // Overlapping windows: one rolling code; a window is valid when the last non-base lies
    // before its start.
    const uint64_t mask = kmer_mask(k);
    uint64_t code = 0;
    size_t bad_end = 0;  // windows starting before this hold a non-base
    size_t i = 0;
    for (; i + 1 < ks; ++i) {
        uint8_t b = kBaseTable[seq[i]];
        if (b & kNoBase) bad_end = i + 1;
        code = (code << 2) | (b & 3);
    }
    size_t next = 0;
    for (; i < n; ++i) {
        uint8_t b = kBaseTable[seq[i]];
        if (b & kNoBase) bad_end = i + 1;
        code = ((code << 2) | (b & 3)) & mask;
        size_t start = i + 1 - ks;
        if (start != next) continue;
        next += step;
        if (start < bad_end) continue;
        if (remove_low_complexity && is_low_complexity(code, k)) continue;
        out.push_back(code);
    }
}

}  // namespace tesko
