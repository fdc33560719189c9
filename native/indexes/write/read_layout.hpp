// Where an ingestion finds what it indexes in a pair of FASTQ records: the k-mers of read 2 (or of
// the bulk read), the barcode and the UMI of read 1. Shared by the reader that works read by read
// and by the worker threads of a parallel run, so that both read the same values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "barcodes/barcode_correction.hpp"
#include "fastq/kmer_code.hpp"

namespace tesko {

// Barcode code of a read whose barcode window is missing or holds a non-base (exact-code reading).
// Never the code of a real barcode, which has at most 31 bases.
inline constexpr uint64_t kNoBarcodeCode = ~uint64_t{0};

struct ReadLayout {
    int kmer_size = 24;
    size_t jump = 24;  // k-mers start at 0, jump, 2 * jump, ...
    size_t barcode_start = 0, barcode_end = 0;
    // true: the barcode is read base by base, with the place of one unreadable base (correction
    // and UMIs need it); false: as one code, kNoBarcodeCode when any base is unreadable.
    bool barcode_bases = false;
    bool has_umi = false;
    size_t umi_start = 0, umi_end = 0;

    // Appends the k-mer codes of a read (windows holding a non-base skipped).
    void kmers(const uint8_t* seq, size_t len, std::vector<uint64_t>& out) const {
        append_window_codes(seq, len, kmer_size, jump, false, out);
    }

    // The barcode of a read 1, and the place of its unreadable base (barcodes::kNoUnknownBase, a
    // position, or barcodes::kUnreadableBarcode for a read too short or with several).
    void barcode(const uint8_t* seq, size_t len, uint64_t& code, int& unknown_at) const {
        if (barcode_bases) {
            if (len < barcode_end) {
                code = kNoBarcodeCode;
                unknown_at = barcodes::kUnreadableBarcode;
            } else {
                code = barcodes::encode_barcode_bases(seq + barcode_start, barcode_end - barcode_start, unknown_at);
            }
            return;
        }
        unknown_at = barcodes::kNoUnknownBase;
        if (len < barcode_end || !encode_bases(seq + barcode_start, barcode_end - barcode_start, code))
            code = kNoBarcodeCode;
    }

    // The UMI of a read 1: false when the layout has none, or it holds a non-base, or it lies
    // beyond the end of the read.
    bool umi(const uint8_t* seq, size_t len, uint32_t& code) const {
        if (!has_umi || len < umi_end) return false;
        int unknown = barcodes::kNoUnknownBase;
        code = static_cast<uint32_t>(barcodes::encode_barcode_bases(seq + umi_start, umi_end - umi_start, unknown));
        return unknown == barcodes::kNoUnknownBase;
    }
};

}  // namespace tesko
