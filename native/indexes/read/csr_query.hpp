// Index contents as CSR arrays: the batch query in CSR mode with compact cell numbering, and the
// read-out of a whole index.
#pragma once
#include <cstdint>
#include <vector>

#include "indexes/read/batch_query.hpp"

namespace tesko {

class Host;

// Found k-mers sorted ascending (duplicates of the input stay as adjacent rows), their cells as
// compact indices 0 .. n_unique - 1 (numbered in order of first appearance in cell_data), and
// orig_cell_ids mapping a compact index back to the stored cell identifier.
struct CsrQueryResult {
    RawVector<uint64_t> kmer_keys;
    RawVector<uint32_t> cell_data;
    RawVector<uint64_t> cell_indptr{0};
    std::vector<uint32_t> orig_cell_ids;
    uint64_t n_unique = 0;
};

// Sorts a copy of the codes, runs the batch core in CSR mode and renumbers the cells. Logs
// "query_batch_csr: ..." through `host` when something was found. The core's statistics go to
// *stats when the core wrote them (stats_written tells whether it did). `recycled`: an earlier
// answer whose buffers this one reuses (its contents are dropped); same result either way.
CsrQueryResult query_batch_csr(const PrefixIndex& index, const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                               uint32_t count_at_least, Host& host, QueryStats* stats = nullptr,
                               bool* stats_written = nullptr, const NativeSection* section = nullptr,
                               CsrQueryResult* recycled = nullptr);

// Replaces every cell identifier in cells[0, n) by its compact index (order of first appearance)
// and returns the compact index -> identifier table. Multiplicative hashing (0x9E3779B1) into a
// power-of-two open-addressing table that starts at 2 x min(n, 4,096) + 16 slots and doubles
// whenever it would become more than half full, so a probe always ends.
std::vector<uint32_t> renumber_cells(uint32_t* cells, uint64_t n);
// The same when the largest identifier in cells[0, n) is known.
std::vector<uint32_t> renumber_cells(uint32_t* cells, uint64_t n, uint32_t max_id);
// The same into `originals` (replaced; its buffer reused).
void renumber_cells(uint32_t* cells, uint64_t n, uint32_t max_id, std::vector<uint32_t>& originals);

struct AllKmers {
    std::vector<uint64_t> codes;
    std::vector<uint64_t> offsets{0};
    std::vector<uint32_t> cells;
};

// Every stored k-mer in ascending code order with all its cells. Progress lines (verbose) and
// interrupt checks every 1,000,000 buckets. A bucket whose data block does not hold the cells its
// counts promise raises ValueError.
AllKmers iterate_all_kmers(const PrefixIndex& index, bool verbose, Host& host);

}  // namespace tesko
