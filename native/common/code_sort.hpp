// Sorting of 64-bit k-mer codes: a radix sort over the top differing bits, finished by a pass that
// orders the short groups of codes sharing those bits.
#pragma once
#include <algorithm>
#include <cstdint>

namespace tesko {

// LSD radix sort of codes[0, n) into out by the bits [low_bit, top_bit): one histogram pass for
// every digit, then one scatter per digit that is not shared by all codes. The first pass reads
// the input, the last one writes `out`; tmp holds n codes when more than one pass runs.
void radix_sort_bits(const uint64_t* __restrict codes, uint64_t n, int low_bit, int top_bit, uint64_t* __restrict out,
                     uint64_t* __restrict tmp);

// Finishes v[0, n), already ordered by the bits from low_bit up: only codes sharing those bits can
// be out of order, and those groups are short, so one pass finds the rare descent and sorts just
// the group around it.
void sort_within_groups(uint64_t* v, uint64_t n, int low_bit);

// Sorts the unsorted codes[0, n) into out (n slots). tmp() supplies n more slots when more than
// one radix pass runs.
template <class Tmp>
void sort_into(const uint64_t* codes, uint64_t n, uint64_t* out, Tmp&& tmp) {
    uint64_t differ = 0;
    for (uint64_t i = 0; i < n; ++i) differ |= codes[i] ^ codes[0];
    if (n < 4096 || differ == 0) {
        std::copy(codes, codes + n, out);
        std::sort(out, out + n);
        return;
    }
    const int top = 64 - __builtin_clzll(differ);
    // Radix passes over the top bits only, about log2(n) + 2 of them in at most 11-bit digits: a
    // group of codes sharing those bits then holds a quarter of a code on average, and the
    // finishing pass orders the few groups with more than one. Far cheaper than passes over all
    // the differing bits, each of which scatters the whole batch through memory.
    const int log_n = 64 - __builtin_clzll(n);
    const int low = std::max(0, top - (log_n + 2));
    radix_sort_bits(codes, n, low, top, out, top - low > 11 ? tmp() : nullptr);
    if (low > 0) sort_within_groups(out, n, low);
}

}  // namespace tesko
