// Window counts on a molecule index: a CSR query answer in molecule ids turned into the answer a
// cell index of the same reads gives, so that the window counting engine sees cells.
#pragma once
#include <cstdint>

#include "indexes/read/csr_query.hpp"

namespace tesko {

// Each found k-mer's molecules become their distinct cells (ascending, as a cell index stores
// them); k-mers whose number of cells c fails count_at_least < c < count_at_most are dropped, as the
// query drops them on a cell index; compact numbering is redone in order of first appearance.
// `r` must come from a query without bounds. ValueError for a molecule id >= n_molecules.
CsrQueryResult molecules_to_cells(const CsrQueryResult& r, const uint32_t* cell_of, uint64_t n_molecules,
                                  uint32_t count_at_most, uint32_t count_at_least);

}  // namespace tesko
