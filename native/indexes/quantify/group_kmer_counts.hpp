// Per group of a quantification: how many distinct k-mers its sequences hold, how many of them the
// index holds, and how many of those pass the cell-count bounds.
#pragma once
#include <cstdint>

namespace tesko {

struct GroupKmerCounts {
    uint64_t n_kmers = 0;  // distinct codes of the group (k-mers holding only A C G T U, either case)
    uint64_t n_found = 0;  // of those, the ones with at least one cell in the index
    uint64_t n_used = 0;   // of those, the ones with more than count_at_least and fewer than count_at_most cells
};

}  // namespace tesko
