#include "indexes/quantify/kmer_collection.hpp"

#include <algorithm>
#include <cstring>

#include "fastq/kmer_code.hpp"
#include "indexes/quantify/hit_counting.hpp"

namespace tesko {

void sort_unique_codes(std::vector<uint64_t>& codes, int bits, std::vector<uint64_t>& scratch) {
    const size_t n = codes.size();
    if (n < 2) return;
    if (n < 256) {
        std::sort(codes.begin(), codes.end());
    } else {
        constexpr int kMaxDigit = 11;
        const int passes = std::max(1, (bits + kMaxDigit - 1) / kMaxDigit);
        const int width = (bits + passes - 1) / passes;
        const size_t radix = size_t{1} << width;
        const uint64_t dmask = radix - 1;
        std::vector<uint64_t> hist(static_cast<size_t>(passes) * radix, 0);
        for (const uint64_t c : codes)
            for (int d = 0; d < passes; ++d) ++hist[d * radix + ((c >> (width * d)) & dmask)];
        scratch.resize(n);
        uint64_t* src = codes.data();
        uint64_t* dst = scratch.data();
        for (int d = 0; d < passes; ++d) {
            uint64_t* h = hist.data() + d * radix;
            if (h[(src[0] >> (width * d)) & dmask] == n) continue;  // one digit value: already in order
            uint64_t sum = 0;
            for (size_t v = 0; v < radix; ++v) {
                const uint64_t c = h[v];
                h[v] = sum;
                sum += c;
            }
            const int shift = width * d;
            for (size_t i = 0; i < n; ++i) {
                const uint64_t c = src[i];
                dst[h[(c >> shift) & dmask]++] = c;
            }
            std::swap(src, dst);
        }
        if (src != codes.data()) std::memcpy(codes.data(), src, n * sizeof(uint64_t));
    }
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
}

uint64_t kmer_positions(std::span<const SequenceBytes> seqs, int kmer_size) {
    const size_t k = static_cast<size_t>(kmer_size);
    uint64_t total = 0;
    for (const SequenceBytes& s : seqs)
        if (s.n >= k) total += s.n - k + 1;
    return total;
}

void append_irregular_tile_codes(const SequenceBytes& seq, int kmer_size, std::vector<uint64_t>& out) {
    const size_t k = static_cast<size_t>(kmer_size);
    if (seq.n < k) return;
    const uint64_t mask = kmer_mask(kmer_size);
    uint64_t code = 0;
    size_t after_n = 0;      // first start whose k bytes hold no 'N' seen so far
    size_t irregular = 0;    // starts below this hold an irregular byte
    for (size_t x = 0; x < seq.n; ++x) {
        const uint8_t b = seq.data[x];
        const uint8_t v = kTileBaseTable[b];
        code = ((code << 2) | (v & 3)) & mask;
        if (v == kTileInvalid) {
            irregular = x + 1;
            if (b == 'N') after_n = x + 1;
        }
        if (x + 1 < k) continue;
        const size_t p = x + 1 - k;
        if (p < irregular && p >= after_n && code != 0) out.push_back(code);
    }
}

bool KmerBatch::fits(uint64_t positions) {
    if (budget_ == 0 || codes_.size() + positions <= budget_) return true;
    compact();
    return codes_.size() + positions <= budget_;
}

void KmerBatch::add(std::span<const SequenceBytes> seqs) {
    for (const SequenceBytes& s : seqs) append_window_codes(s.data, s.n, k_, 1, false, codes_);
}

void KmerBatch::compact() {
    if (sorted_ == codes_.size()) return;
    sort_unique_codes(codes_, 2 * k_, scratch_);
    sorted_ = codes_.size();
}

std::vector<uint64_t> KmerBatch::take() {
    compact();
    std::vector<uint64_t> out;
    out.swap(codes_);
    sorted_ = 0;
    return out;
}

}  // namespace tesko
