// Matching a read's barcode against a barcode dictionary, with optional correction of one
// mismatch: a barcode that is not in the dictionary is replaced by its only dictionary neighbour
// at Hamming distance 1. An unreadable base (N) counts as a mismatch. A barcode with several
// neighbours is dropped, so a read is never given to a cell it may not belong to.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fastq/kmer_code.hpp"

namespace tesko::barcodes {

// Position of the unreadable base of a barcode: none, or too many / read too short.
inline constexpr int kNoUnknownBase = -1;
inline constexpr int kUnreadableBarcode = -2;

enum class BarcodeMatch : uint8_t { exact, corrected, ambiguous, none };

// Code of the `n` bases at `seq` (n <= 32), the first base most significant. One byte that is not
// a base is encoded as A and its 0-based position returned in `unknown_at`; with two or more,
// `unknown_at` is kUnreadableBarcode. kNoUnknownBase when every byte is a base.
inline uint64_t encode_barcode_bases(const uint8_t* seq, size_t n, int& unknown_at) noexcept {
    uint64_t code = 0;
    unknown_at = kNoUnknownBase;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = kBaseTable[seq[i]];
        if (b == kNoBase) {
            if (unknown_at != kNoUnknownBase) {
                unknown_at = kUnreadableBarcode;
                return 0;
            }
            unknown_at = static_cast<int>(i);
            b = 0;
        }
        code = (code << 2) | b;
    }
    return code;
}

// Matches a barcode of `length` bases (1..32). `find(code, id)` sets `id` and returns true when the
// code is in the dictionary. With max_mismatches 0 only the exact code is tried (a barcode with an
// unknown base never matches); with 1, a missing barcode is corrected to its unique neighbour.
// `id` is set only for exact and corrected results.
template <class Find>
BarcodeMatch match_barcode(uint64_t code, int length, int unknown_at, int max_mismatches, Find&& find,
                           uint32_t& id) {
    if (unknown_at == kUnreadableBarcode) return BarcodeMatch::none;
    if (unknown_at == kNoUnknownBase && find(code, id)) return BarcodeMatch::exact;
    if (max_mismatches < 1) return BarcodeMatch::none;
    int found = 0;
    uint32_t candidate_id = 0;
    auto try_code = [&](uint64_t c) {
        uint32_t v = 0;
        if (find(c, v)) {
            ++found;
            candidate_id = v;
        }
    };
    if (unknown_at >= 0) {
        // The unknown base is the mismatch: every base at its place is a neighbour.
        const int shift = 2 * (length - 1 - unknown_at);
        const uint64_t cleared = code & ~(uint64_t{3} << shift);
        for (uint64_t b = 0; b < 4 && found < 2; ++b) try_code(cleared | (b << shift));
    } else {
        for (int pos = 0; pos < length && found < 2; ++pos) {
            const int shift = 2 * pos;
            for (uint64_t delta = 1; delta < 4 && found < 2; ++delta) try_code(code ^ (delta << shift));
        }
    }
    if (found == 1) {
        id = candidate_id;
        return BarcodeMatch::corrected;
    }
    return found == 0 ? BarcodeMatch::none : BarcodeMatch::ambiguous;
}

}  // namespace tesko::barcodes
