// Per group of a quantification: how many distinct k-mers its sequences hold, how many of them the
// index holds, and how many of those pass the cell-count bounds. Computed from the batch query the
// counting uses, so that the statistics cost no second look-up of the k-mers.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "indexes/quantify/group_kmer_counts.hpp"
#include "indexes/quantify/group_windows.hpp"
#include "indexes/quantify/hit_counting.hpp"

namespace tesko {

// The statistics of the groups of one batch.
class BatchKmerStats {
public:
    // codes: the batch's sorted distinct query codes, among them every k-mer of its groups;
    // answer: the query of those codes with no cell-count bound (borrowed, used only here).
    BatchKmerStats(std::span<const uint64_t> codes, const CsrView& answer, uint32_t count_at_most,
                   uint32_t count_at_least, int kmer_size);

    // The counts of one group of the batch.
    GroupKmerCounts count(std::span<const SequenceBytes> seqs);

private:
    static constexpr uint32_t kFound = 1u << 30;
    static constexpr uint32_t kUsed = 1u << 31;
    static constexpr uint32_t kStampMask = kFound - 1;

    // Index of `code` in codes_[lo, hi), its directory range (it is there by construction).
    uint64_t index_of(uint64_t code, uint64_t lo, uint64_t hi) const;

    std::span<const uint64_t> codes_;
    int k_;
    unsigned shift_ = 0;
    std::vector<uint64_t> directory_;  // code >> shift_ -> first index with that prefix
    // Per code: found / used bits and the stamp (1 + group number, mod 2^30) of the last group
    // that counted it, so that each group counts a code once without sorting its codes.
    std::vector<uint32_t> state_;
    uint32_t stamp_ = 0;
    std::vector<uint64_t> group_codes_;
};

}  // namespace tesko
