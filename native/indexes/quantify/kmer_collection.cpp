#include "indexes/quantify/kmer_collection.hpp"

#include <algorithm>
#include <cstring>

#include "common/code_sort.hpp"
#include "fastq/kmer_code.hpp"
#include "indexes/quantify/hit_counting.hpp"

namespace tesko {

void sort_unique_codes(std::vector<uint64_t>& codes, RawVector<uint64_t>& scratch) {
    const size_t n = codes.size();
    if (n < 2) return;
    // Sorted into the first half of scratch (the second half is the sort's own), then copied back
    // without repeats.
    if (scratch.capacity() < 2 * n) {
        RawVector<uint64_t>().swap(scratch);  // the old buffer goes before the new one comes
        scratch.reserve(2 * n);
    }
    scratch.resize(2 * n);
    sort_into(codes.data(), n, scratch.data(), [&] { return scratch.data() + n; });
    codes.erase(std::unique_copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), codes.begin()),
                codes.end());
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
    const uint64_t budget = limit_ != 0 && (budget_ == 0 || limit_ < budget_) ? limit_ : budget_;
    if (budget == 0 || codes_.size() + positions <= budget) return true;
    compact();
    return codes_.size() + positions <= budget;
}

void KmerBatch::add(std::span<const SequenceBytes> seqs) {
    // Room for a whole batch at once: grown by doubling, the buffer would pass through copies and
    // end at up to twice the budget. Reserved pages cost nothing until written.
    if (codes_.capacity() == 0) codes_.reserve(budget_ != 0 ? std::min(budget_, expected_) : expected_);
    for (const SequenceBytes& s : seqs) append_window_codes(s.data, s.n, k_, 1, false, codes_);
}

void KmerBatch::compact() {
    if (sorted_ == codes_.size()) return;
    sort_unique_codes(codes_, scratch_);
    sorted_ = codes_.size();
}

std::vector<uint64_t> KmerBatch::take() {
    compact();
    std::vector<uint64_t> out;
    out.swap(codes_);
    sorted_ = 0;
    limit_ = 0;
    // The sort's scratch stays for the next batch: freed, its pages would be faulted in afresh
    // by every batch.
    return out;
}

}  // namespace tesko
