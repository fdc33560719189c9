// A k-mer query's answer in the order of the question: one row per asked code, repeats included,
// with the cells of its key as stored identifiers, each row ascending without repeats. One pass
// over the asked codes and their cells instead of a dozen passes of array operations per cell.
#pragma once
#include <cstdint>
#include <vector>

#include "common/raw_vector.hpp"

namespace tesko {

// The answer of a CSR query, borrowed: keys ascending and distinct, key r's cells are the compact
// indices data[indptr[r], indptr[r + 1]), orig maps a compact index to the stored identifier.
struct QueryAnswerView {
    const uint64_t* keys = nullptr;
    uint64_t n_keys = 0;
    const uint64_t* indptr = nullptr;  // n_keys + 1 entries
    const uint32_t* data = nullptr;
    uint64_t n_data = 0;
    const uint32_t* orig = nullptr;
    uint64_t n_orig = 0;
};

struct QueryRows {
    RawVector<int64_t> indptr;  // n_asked + 1
    RawVector<uint32_t> cells;
};

// ValueError unless indptr never decreases and stays within data, and every compact index is
// below n_orig: the rows then read only inside the arrays.
void check_query_answer(const QueryAnswerView& a);

// Row i holds the cells of asked[i]'s key (none when it is no key), sorted ascending with repeats
// dropped, when their number is at least min_cells and at most max_cells; no cells otherwise.
QueryRows query_rows(const QueryAnswerView& a, const uint64_t* asked, uint64_t n_asked, uint64_t min_cells,
                     uint64_t max_cells);

}  // namespace tesko
