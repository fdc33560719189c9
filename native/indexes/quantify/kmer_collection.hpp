// The query codes of a batch of groups: the distinct k-mer codes at every start position of every
// sequence (collection table: A C G T U in either case; a k-mer with any other byte is skipped),
// sorted ascending, gathered under a budget of distinct codes.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "common/raw_vector.hpp"
#include "indexes/quantify/group_windows.hpp"

namespace tesko {

// Sorts codes ascending and drops repeats (common/code_sort.hpp). scratch is sized to exactly twice
// the codes when it is smaller (a vector's geometric growth would make it four times).
void sort_unique_codes(std::vector<uint64_t>& codes, RawVector<uint64_t>& scratch);

// Start positions of k-mers in the sequences: an upper bound of the codes they add.
uint64_t kmer_positions(std::span<const SequenceBytes> seqs, int kmer_size);

// Appends the engine's tile codes (hit_counting.hpp) at the positions whose k bytes hold a byte
// other than upper-case A C G T U but no 'N': there, and only there, the engine looks up a code
// that the collection of the same position does not give.
void append_irregular_tile_codes(const SequenceBytes& seq, int kmer_size, std::vector<uint64_t>& out);

// The codes of one batch of groups. Repeats are dropped whenever the buffer would pass the
// budget, so a batch holds at most `budget` distinct codes unless its one group has more.
class KmerBatch {
public:
    // budget 0: no limit.
    KmerBatch(int kmer_size, uint64_t budget) : k_(kmer_size), budget_(budget) {}

    // Start positions of all groups still to come: with the budget, bounds the room reserved.
    void expect(uint64_t positions) { expected_ = positions; }
    // Whether a group of `positions` start positions (kmer_positions) still fits the batch.
    bool fits(uint64_t positions);
    // The current batch only: at most `budget` codes where that is below the batch budget.
    void limit(uint64_t budget) { limit_ = budget; }
    // Adds a group's codes.
    void add(std::span<const SequenceBytes> seqs);
    // Adds codes as they are.
    void add_codes(std::span<const uint64_t> codes) { codes_.insert(codes_.end(), codes.begin(), codes.end()); }
    // The batch's sorted distinct codes; taken by the caller, the batch starts empty again. Only
    // the sort's scratch (twice the largest batch) is kept meanwhile.
    std::vector<uint64_t> take();

private:
    void compact();

    int k_;
    uint64_t budget_;
    uint64_t limit_ = 0;  // 0: the budget
    uint64_t expected_ = 0;
    std::vector<uint64_t> codes_;
    size_t sorted_ = 0;  // codes_[0, sorted_) are sorted and distinct
    RawVector<uint64_t> scratch_;
};

}  // namespace tesko
