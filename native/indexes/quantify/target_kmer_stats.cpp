#include "indexes/quantify/target_kmer_stats.hpp"

#include <algorithm>
#include <bit>

#include "common/errors.hpp"
#include "fastq/kmer_code.hpp"

namespace tesko {

BatchKmerStats::BatchKmerStats(std::span<const uint64_t> codes, const CsrView& answer, uint32_t count_at_most,
                               uint32_t count_at_least, int kmer_size)
    : codes_(codes), k_(kmer_size), state_(codes.size(), 0) {
    // Directory on the top bits of the codes: about two codes per entry (at most 2^24 entries).
    const unsigned code_bits = 2 * static_cast<unsigned>(kmer_size);
    const unsigned bits = std::min<unsigned>(
        {code_bits, 24u, std::max<unsigned>(1, static_cast<unsigned>(std::bit_width(codes.size() / 2 + 1)))});
    shift_ = code_bits - bits;
    directory_.assign((size_t{1} << bits) + 1, 0);
    for (const uint64_t c : codes) ++directory_[(c >> shift_) + 1];
    for (size_t i = 1; i < directory_.size(); ++i) directory_[i] += directory_[i - 1];

    // Both lists ascend and the keys are among the codes: one merge marks them.
    uint64_t j = 0;
    for (uint64_t r = 0; r < answer.n_found; ++r) {
        const uint64_t key = answer.keys[r];
        while (j < codes.size() && codes[j] < key) ++j;
        if (j == codes.size() || codes[j] != key) continue;
        const uint64_t n_cells = answer.indptr[r + 1] - answer.indptr[r];
        state_[j] |= kFound;
        if (n_cells > count_at_least && n_cells < count_at_most) state_[j] |= kUsed;
    }
}

uint64_t BatchKmerStats::index_of(uint64_t code, uint64_t lo, uint64_t hi) const {
    // A directory entry holds about two codes: a scan beats a bisection, except in crowded entries.
    while (hi - lo > 8) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (codes_[mid] < code) lo = mid + 1;
        else hi = mid + 1;
    }
    while (lo < hi && codes_[lo] < code) ++lo;
    if (lo == hi || codes_[lo] != code)
        throw ValueError("internal error: a k-mer of a group is not among the batch's codes");
    return lo;
}

GroupKmerCounts BatchKmerStats::count(std::span<const SequenceBytes> seqs) {
    stamp_ = (stamp_ + 1) & kStampMask;
    if (stamp_ == 0) {
        // The stamps wrapped: clear them, so that an old group's stamp is not taken for this one.
        for (uint32_t& s : state_) s &= ~kStampMask;
        stamp_ = 1;
    }
    group_codes_.clear();
    for (const SequenceBytes& s : seqs) append_window_codes(s.data, s.n, k_, 1, false, group_codes_);
    GroupKmerCounts out;
    // Look-ups in blocks, stage by stage (directory, codes, state), each stage prefetching what the
    // next reads: the misses of a block overlap instead of following one another.
    constexpr size_t kBlock = 32;
    uint64_t slot[kBlock], at[kBlock];
    const size_t n = group_codes_.size();
    for (size_t b = 0; b < n; b += kBlock) {
        const size_t m = std::min(kBlock, n - b);
        const uint64_t* codes = group_codes_.data() + b;
        for (size_t i = 0; i < m; ++i) {
            slot[i] = codes[i] >> shift_;
            __builtin_prefetch(&directory_[slot[i]]);
        }
        for (size_t i = 0; i < m; ++i) {
            at[i] = directory_[slot[i]];
            __builtin_prefetch(&codes_[std::min<uint64_t>(at[i], codes_.size() - 1)]);
        }
        for (size_t i = 0; i < m; ++i) {
            at[i] = index_of(codes[i], at[i], directory_[slot[i] + 1]);
            __builtin_prefetch(&state_[at[i]]);
        }
        for (size_t i = 0; i < m; ++i) {
            uint32_t& st = state_[at[i]];
            if ((st & kStampMask) == stamp_) continue;
            st = (st & ~kStampMask) | stamp_;
            ++out.n_kmers;
            out.n_found += (st & kFound) != 0;
            out.n_used += (st & kUsed) != 0;
        }
    }
    return out;
}

}  // namespace tesko
