// The lines of a k-mer query as tab-separated text: "kmer<TAB>label<TAB>n_cells<TAB>cells", the cells
// as their names joined by commas. Written straight from the query's CSR arrays, a chunk of rows at
// a time, so that the text of a large answer is never held whole.
#pragma once
#include <cstdint>
#include <string>

namespace tesko {

// The arrays of one answer, borrowed. Row r: code codes[r], label labels[r * label_width, ...) (NUL
// bytes are padding and are left out), entries [indptr[r], indptr[r + 1]). Entry e is the cell
// cells[e], whose text is pool[text_start[i], + text_len[i]) with i = name_of_cell[cells[e]]; each
// text ends with a comma.
struct QueryTsvColumns {
    const uint64_t* codes = nullptr;
    uint64_t n_rows = 0;
    int kmer_size = 0;
    const uint8_t* labels = nullptr;
    uint64_t label_width = 0;
    const int64_t* indptr = nullptr;
    const uint32_t* cells = nullptr;
    uint64_t n_entries = 0;
    const int64_t* name_of_cell = nullptr;
    uint64_t n_cell_names = 0;
    const uint8_t* pool = nullptr;
    uint64_t pool_size = 0;
    const int64_t* text_start = nullptr;
    const int64_t* text_len = nullptr;
    uint64_t n_names = 0;
};

// ValueError unless kmer_size is 1..32, indptr starts at 0, never decreases and ends at n_entries,
// every text is a non-empty range of the pool and every entry's cell has one of them: the writer
// then reads only inside the arrays.
void check_query_tsv(const QueryTsvColumns& c);

// Appends lines r0 .. r1 - 1 (r0 <= r1 <= n_rows) to `out`: the k-mer's letters (A C T G for codes
// 0 1 2 3, first base in the top bits), its label, its number of cells, and its cells' texts with the
// last comma made the line end ("\n" right after the count's tab when it has none).
void append_query_tsv(const QueryTsvColumns& c, uint64_t r0, uint64_t r1, std::string& out);

}  // namespace tesko
