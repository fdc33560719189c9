/*
 * Builds rows in two passes. The first binary-searches each asked code among the sorted keys and
 * sums the cell counts, so the output is sized once. The second copies the cells through orig and
 * sorts and deduplicates a row only when it is not strictly ascending. It then drops rows whose
 * count falls outside the bounds. query_rows indexes the arrays unchecked, relying on
 * check_query_answer.
 */
#include "common/query_rows.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"

namespace tesko {

void check_query_answer(const QueryAnswerView& a) {
    for (uint64_t r = 0; r < a.n_keys; ++r)
        if (a.indptr[r + 1] < a.indptr[r]) throw ValueError("cell_indptr decreases at entry " + std::to_string(r + 1));
    if (a.n_keys != 0 && a.indptr[a.n_keys] > a.n_data)
        throw ValueError("cell_indptr points past cell_data");
    // Only entries between the first and last offsets belong to any row, so only those indices are
    // checked.
    const uint64_t begin = a.n_keys != 0 ? a.indptr[0] : 0, end = a.n_keys != 0 ? a.indptr[a.n_keys] : 0;
    for (uint64_t x = begin; x < end; ++x)
        if (a.data[x] >= a.n_orig) throw ValueError("cell index " + std::to_string(a.data[x]) + " has no cell id");
}

QueryRows query_rows(const QueryAnswerView& a, const uint64_t* asked, uint64_t n_asked, uint64_t min_cells,
                     uint64_t max_cells) {
    QueryRows out;
    out.indptr.resize(n_asked + 1);
    out.indptr[0] = 0;
    const uint64_t* keys_end = a.keys + a.n_keys;
    // Where each asked code's cells are: found first, so that the cells are sized once.
    RawVector<uint64_t> row(n_asked);
    uint64_t total = 0;
    for (uint64_t i = 0; i < n_asked; ++i) {
        const uint64_t* at = std::lower_bound(a.keys, keys_end, asked[i]);
        if (at != keys_end && *at == asked[i]) {
            row[i] = static_cast<uint64_t>(at - a.keys);
            total += a.indptr[row[i] + 1] - a.indptr[row[i]];
        } else {
            // All-ones marks a code with no key, and its row stays empty.
            row[i] = ~uint64_t{0};
        }
    }
    out.cells.resize(total);
    uint64_t w = 0;
    for (uint64_t i = 0; i < n_asked; ++i) {
        const uint64_t start = w;
        if (row[i] != ~uint64_t{0}) {
            bool ascending = true;
            for (uint64_t x = a.indptr[row[i]]; x < a.indptr[row[i] + 1]; ++x) {
                const uint32_t c = a.orig[a.data[x]];
                // A cell not above its predecessor flags the row; cells 3, 5, 5 then sort and
                // dedupe to 3, 5.
                if (w > start && c <= out.cells[w - 1]) ascending = false;
                out.cells[w++] = c;
            }
            if (!ascending) {
                std::sort(out.cells.begin() + static_cast<ptrdiff_t>(start), out.cells.begin() + static_cast<ptrdiff_t>(w));
                w = static_cast<uint64_t>(std::unique(out.cells.begin() + static_cast<ptrdiff_t>(start),
                                                      out.cells.begin() + static_cast<ptrdiff_t>(w)) -
                                          out.cells.begin());
            }
            const uint64_t n = w - start;
            // A row outside [min_cells, max_cells] is rewound, so the next row overwrites its
            // cells.
            if (n < min_cells || n > max_cells) w = start;
        }
        out.indptr[i + 1] = static_cast<int64_t>(w);
    }
    // total counted cells before deduplication and filtering, so the vector shrinks to what was
    // kept.
    out.cells.resize(w);
    return out;
}

}  // namespace tesko
