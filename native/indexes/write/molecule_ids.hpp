// Molecule identifiers for ingestion with UMIs: one 32-bit id per distinct (cell, UMI) pair, in order
// of first appearance, with what counting needs later (the molecule's cell, UMI, reads, k-mers).
// The index then stores (k-mer, molecule id) pairs where a cell index stores (k-mer, cell).
#pragma once
#include <tsl/robin_map.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/ordered_map.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

// UMI codes are packed two bits a base into 32 bits beside the cell in one 64-bit key.
inline constexpr int kMaxUmiLength = 16;

class MoleculeIds {
public:
    MoleculeIds() { map_.max_load_factor(0.7f); }

    // The id of (cell, umi), added on first sight; the read and its k-mers are counted to it.
    // Amortised allocation only: the table and the columns grow by doubling.
    uint32_t add_read(uint32_t cell, uint32_t umi, uint64_t n_kmers) {
        const uint64_t key = (uint64_t{cell} << 32) | umi;
        auto [it, inserted] = map_.try_emplace(key, static_cast<uint32_t>(cells.size()));
        const uint32_t id = it->second;
        if (inserted) {
            if (cells.size() >= kNoCell) throw ValueError("more than 4,294,967,294 molecules: molecule ids are 32-bit");
            cells.push_back(cell);
            umis.push_back(umi);
            reads.push_back(0);
            kmers.push_back(0);
        }
        if (reads[id] != UINT32_MAX) ++reads[id];
        const uint64_t k = uint64_t{kmers[id]} + n_kmers;
        kmers[id] = k > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(k);
        return id;
    }

    uint64_t size() const { return cells.size(); }
    // Columns by id (read by the binding once the run ends); reads and k-mers saturate at 2^32 - 1.
    std::vector<uint32_t> cells, umis, reads, kmers;

private:
    tsl::robin_map<uint64_t, uint32_t, CodeHash> map_;
};

}  // namespace tesko
