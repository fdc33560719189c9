/*
 * Maps a molecule-id CSR answer onto cells by first resolving every compact id to its cell, then
 * rebuilding each k-mer row as its sorted distinct cells. Rows failing the cell-count bounds are
 * dropped, and the kept cells are renumbered into a fresh compact space.
 */
#include "indexes/quantify/molecule_cells.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace tesko {

CsrQueryResult molecules_to_cells(const CsrQueryResult& r, const uint32_t* cell_of, uint64_t n_molecules,
                                  uint32_t count_at_most, uint32_t count_at_least) {
    // Each compact id's cell is looked up once here, so the row loop needs no bounds check of its
    // own.
    std::vector<uint32_t> cell_of_compact(r.orig_cell_ids.size());
    for (size_t c = 0; c < r.orig_cell_ids.size(); ++c) {
        const uint32_t id = r.orig_cell_ids[c];
        if (id >= n_molecules)
            throw ValueError("the index stores molecule id " + std::to_string(id) + " but the molecule table holds " +
                             std::to_string(n_molecules) + " molecules");
        cell_of_compact[c] = cell_of[id];
    }
    CsrQueryResult out;
    out.cell_data.reserve(r.cell_data.size());
    std::vector<uint32_t> row;
    const uint64_t n_rows = r.kmer_keys.size();
    for (uint64_t f = 0; f < n_rows; ++f) {
        row.clear();
        for (uint64_t i = r.cell_indptr[f]; i < r.cell_indptr[f + 1]; ++i) row.push_back(cell_of_compact[r.cell_data[i]]);
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        // Both bounds are strict. For example, molecules whose cells are 5, 2, 5 give the row 2,
        // 5, so c is 2; an empty row is dropped whenever count_at_least is 0.
        if (row.size() <= count_at_least || row.size() >= count_at_most) continue;
        out.kmer_keys.push_back(r.kmer_keys[f]);
        out.cell_data.insert(out.cell_data.end(), row.begin(), row.end());
        out.cell_indptr.push_back(out.cell_data.size());
    }
    out.orig_cell_ids = renumber_cells(out.cell_data.data(), out.cell_data.size());
    out.n_unique = out.orig_cell_ids.size();
    return out;
}

}  // namespace tesko
