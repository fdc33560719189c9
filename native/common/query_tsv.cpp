/*
 * Formats query rows into a caller's string. check_query_tsv validates once every index the writer
 * follows, so append_query_tsv can then be called on successive row ranges without checking the
 * arrays again. Each line's fixed part is written through a raw pointer into space reserved for
 * its longest form, then trimmed. Cell texts are appended as they are, and the last one's trailing
 * comma becomes the line end.
 */
#include "common/query_tsv.hpp"

#include <charconv>
#include <cstring>

#include "common/errors.hpp"

namespace tesko {

void check_query_tsv(const QueryTsvColumns& c) {
    if (c.kmer_size < 1 || c.kmer_size > 32)
        throw ValueError("kmer_size must be between 1 and 32, got " + std::to_string(c.kmer_size));
    if (c.indptr[0] != 0) throw ValueError("indptr must start at 0");
    for (uint64_t r = 0; r < c.n_rows; ++r)
        if (c.indptr[r + 1] < c.indptr[r]) throw ValueError("indptr must not decrease");
    if (static_cast<uint64_t>(c.indptr[c.n_rows]) != c.n_entries)
        throw ValueError("indptr must end at the number of entries, " + std::to_string(c.n_entries));
    for (uint64_t i = 0; i < c.n_names; ++i) {
        const int64_t start = c.text_start[i], len = c.text_len[i];
        // The test is written as len > pool_size - start so that start + len cannot overflow;
        // start is already known to be at most pool_size.
        if (start < 0 || len < 1 || static_cast<uint64_t>(start) > c.pool_size ||
            static_cast<uint64_t>(len) > c.pool_size - static_cast<uint64_t>(start))
            throw ValueError("cell text " + std::to_string(i) + " is not a non-empty range of the pool");
    }
    for (uint64_t e = 0; e < c.n_entries; ++e) {
        const uint32_t cell = c.cells[e];
        if (cell >= c.n_cell_names || c.name_of_cell[cell] < 0 || static_cast<uint64_t>(c.name_of_cell[cell]) >= c.n_names)
            throw ValueError("cell " + std::to_string(cell) + " has no text");
    }
}

void append_query_tsv(const QueryTsvColumns& c, uint64_t r0, uint64_t r1, std::string& out) {
    if (r0 > r1 || r1 > c.n_rows) throw ValueError("rows out of range");
    const int k = c.kmer_size;
    static constexpr char kLetters[4] = {'A', 'C', 'T', 'G'};
    // The fixed part of a line is at most k + label + 20 digits + 4 bytes: reserved once per line,
    // written through a pointer.
    const size_t fixed = static_cast<size_t>(k) + c.label_width + 24;
    for (uint64_t r = r0; r < r1; ++r) {
        const int64_t e0 = c.indptr[r], e1 = c.indptr[r + 1];
        size_t at = out.size();
        out.resize(at + fixed);
        char* p = out.data() + at;
        const uint64_t code = c.codes[r];
        // Two bits per base, most significant first: with k = 3 and code 7, the shifts 4, 2, 0
        // give 0, 1, 3, so "ACG".
        for (int i = 0; i < k; ++i) *p++ = kLetters[(code >> (2 * (k - 1 - i))) & 3];
        *p++ = '\t';
        const uint8_t* label = c.labels + r * c.label_width;
        for (uint64_t i = 0; i < c.label_width; ++i)
            if (label[i] != 0) *p++ = static_cast<char>(label[i]);
        *p++ = '\t';
        p = std::to_chars(p, p + 20, static_cast<uint64_t>(e1 - e0)).ptr;
        *p++ = '\t';
        if (e0 == e1) *p++ = '\n';
        // Trims the reserved space to what was written before the texts are appended.
        out.resize(static_cast<size_t>(p - out.data()));
        if (e0 == e1) continue;
        for (int64_t e = e0; e < e1; ++e) {
            const int64_t name = c.name_of_cell[c.cells[e]];
            out.append(reinterpret_cast<const char*>(c.pool + c.text_start[name]),
                       static_cast<size_t>(c.text_len[name]));
        }
        // Turns the last text's trailing comma into the newline.
        out.back() = '\n';
    }
}

}  // namespace tesko
