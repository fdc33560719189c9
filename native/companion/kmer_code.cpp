/*
 * Appends the codes of the k-mer windows that start at 0, step, 2*step, and so on. A rolling code,
 * shifted two bits per base and masked to k bases, is kept together with a count of consecutive
 * valid bases. Low-complexity codes can optionally be dropped.
 */
#include "companion/kmer_code.hpp"

namespace tesko {

void append_window_codes(const uint8_t* seq, size_t n, int k, size_t step, bool remove_low_complexity,
                         std::vector<uint64_t>& out) {
    const size_t ks = static_cast<size_t>(k);
    if (n < ks) return;
    const uint64_t mask = kmer_mask(k);
    uint64_t code = 0;
    size_t run = 0;       // valid bases ending at i
    size_t next = 0;      // next start position that is due
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = kBaseTable[seq[i]];
        if (b == kNoBase) {
            run = 0;
        } else {
            code = ((code << 2) | b) & mask;
            ++run;
        }
        if (i + 1 < ks) continue;
        // next advances before the validity checks, so a skipped window still keeps later starts
        // on the step grid.
        if (i + 1 - ks != next) continue;
        next += step;
        if (run < ks) continue;
        if (remove_low_complexity && is_low_complexity(code, k)) continue;
        out.push_back(code);
    }
}

}  // namespace tesko
