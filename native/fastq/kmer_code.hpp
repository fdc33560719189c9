// The k-mer code: two bits per base, first base most significant, A=0 C=1 T=2 G=3, U as T, lower
// case like upper case. Every encoder of the package (Python and native) follows this table.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesko {

inline constexpr int kMaxKmerSize = 32;
inline constexpr uint8_t kNoBase = 4;  // table value of a byte that is not an encodable base

inline constexpr std::array<uint8_t, 256> kBaseTable = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kNoBase;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['T'] = t['t'] = t['U'] = t['u'] = 2;
    t['G'] = t['g'] = 3;
    return t;
}();

inline uint64_t kmer_mask(int k) { return k >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * k)) - 1; }

// Period one or two (homopolymer, dinucleotide repeat): each base equals the one two further on.
inline bool is_low_complexity(uint64_t code, int k) {
    if (k <= 2) return true;
    return (code >> 4) == (code & kmer_mask(k - 2));
}

// Code of exactly n bases (1 <= n <= 32); false when a byte is not a base or n is out of range.
inline bool encode_bases(const uint8_t* seq, size_t n, uint64_t& code) {
    if (n == 0 || n > static_cast<size_t>(kMaxKmerSize)) return false;
    uint64_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = kBaseTable[seq[i]];
        if (b == kNoBase) return false;
        c = (c << 2) | b;
    }
    code = c;
    return true;
}

// Appends the codes of the k-mers starting at 0, step, 2*step, ... of seq[0, n). Windows holding
// a byte that is not a base are skipped; with remove_low_complexity so are low-complexity k-mers.
// One pass over the bases whatever the step. k in 1..32, step >= 1.
void append_window_codes(const uint8_t* seq, size_t n, int k, size_t step, bool remove_low_complexity,
                         std::vector<uint64_t>& out);

}  // namespace tesko
