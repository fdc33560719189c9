// Bindings of the native helpers of tesko.kmer_query: the answer in the order of the question
// (common/query_rows.hpp) and its tab-separated lines (common/query_tsv.hpp), made without the
// interpreter lock.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <string>

#include "common/bind/convert.hpp"
#include "common/bind/numpy_out.hpp"
#include "common/bind/typed_args.hpp"
#include "common/errors.hpp"
#include "common/query_rows.hpp"
#include "common/query_tsv.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Text handed over once a chunk passes this many bytes.
constexpr size_t kChunkBytes = size_t{1} << 22;

// Checks the shapes first: one label row per code, indptr one longer than codes, and matching
// text_start and text_len. check_query_tsv then runs over the whole column view before any text is
// made. Text is built with the interpreter lock released, and write is called with the lock held
// after each chunk, so an exception from write ends the loop.
void write_query_tsv_rows(Obj<"typing.Callable[[bytes], typing.Any]"> write, Array<uint64_t, "codes"> c,
                          Int<int32_t> kmer_size, Array<uint8_t, "labels", ArrayOptions{.ndim = 2}> l,
                          Array<int64_t, "indptr"> ip, Array<uint32_t, "cells"> ce, Array<int64_t, "name_of_cell"> nc,
                          Array<uint8_t, "pool"> pl, Array<int64_t, "text_start"> ts, Array<int64_t, "text_len"> tl) {
    if (l.shape(0) != c.size()) throw tesko::ValueError("labels must have one row per code");
    if (ip.size() != c.size() + 1) throw tesko::ValueError("indptr must have one entry more than codes");
    if (ts.size() != tl.size()) throw tesko::ValueError("text_start and text_len must have the same length");
    QueryTsvColumns cols;
    cols.codes = c.data();
    cols.n_rows = c.size();
    cols.kmer_size = kmer_size;
    cols.labels = l.data();
    cols.label_width = l.shape(1);
    cols.indptr = ip.data();
    cols.cells = ce.data();
    cols.n_entries = ce.size();
    cols.name_of_cell = nc.data();
    cols.n_cell_names = nc.size();
    cols.pool = pl.data();
    cols.pool_size = pl.size();
    cols.text_start = ts.data();
    cols.text_len = tl.data();
    cols.n_names = ts.size();
    check_query_tsv(cols);
    std::string text;
    // The extra 64 KiB absorbs the overshoot of the last 4096-row step before the buffer has to
    // grow.
    text.reserve(kChunkBytes + (size_t{1} << 16));
    uint64_t r = 0;
    while (r < cols.n_rows) {
        {
            nb::gil_scoped_release unlocked;
            text.clear();
            // Rows in steps of 4,096 until the chunk is full: one step of long lines may pass the
            // mark, which only makes the chunk bigger.
            while (r < cols.n_rows && text.size() < kChunkBytes) {
                // Appends at most 4096 rows per step. The size check runs only between steps, so a
                // chunk can pass the 4 MiB mark.
                const uint64_t end = std::min<uint64_t>(r + 4096, cols.n_rows);
                append_query_tsv(cols, r, end, text);
                r = end;
            }
        }
        // Each chunk goes to write as one bytes object, so Python never sees a partial row.
        write.obj(nb::bytes(text.data(), text.size()));
    }
}

// Returns the rows of the query answer in the order of asked. A missing max_cells becomes the
// largest uint64, meaning no upper bound.
Py<"tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.uint32]]">
query_rows_of(Array<uint64_t, "keys"> k, Array<uint64_t, "indptr"> ip, Array<uint32_t, "data"> d,
              Array<uint32_t, "orig"> o, Array<uint64_t, "asked"> a, Int<uint64_t> min_cells,
              OptInt<uint64_t> max_cells) {
    // Only this shape check runs with the lock held; check_query_answer and the row building run
    // after it is released.
    if (ip.size() != k.size() + 1) throw tesko::ValueError("indptr must have one entry more than keys");
    const QueryAnswerView view{k.data(), k.size(), ip.data(), d.data(), d.size(), o.data(), o.size()};
    const uint64_t lo = min_cells;
    const uint64_t hi = max_cells.value.value_or(~uint64_t{0});
    QueryRows rows;
    {
        nb::gil_scoped_release unlocked;
        check_query_answer(view);
        rows = query_rows(view, a.data(), a.size(), lo, hi);
    }
    // The result vectors are moved into numpy arrays rather than copied element by element.
    return nb::make_tuple(to_numpy(std::move(rows.indptr)), to_numpy(std::move(rows.cells)));
}

}  // namespace

void register_kmer_query(nb::module_& m) {
    // min_cells defaults to 1, so by default keys with no cells give empty rows.
    m.def("query_rows", &query_rows_of, "keys"_a, "indptr"_a, "data"_a, "orig"_a, "asked"_a, "min_cells"_a = 1,
          "max_cells"_a = nb::none(),
          "A CSR query answer (keys ascending and distinct, key r's compact cells data[indptr[r]:indptr[r + 1]], "
          "orig: compact index -> cell id) in the order of the question: (indptr, cells) with row i the cell ids "
          "of asked[i]'s key, ascending without repeats, kept when there are at least min_cells and at most "
          "max_cells of them (None: no upper bound).");
    // The writer takes any Python callable that accepts bytes, such as a binary file's write
    // method.
    m.def("write_query_tsv_rows", &write_query_tsv_rows, "write"_a, "codes"_a, "kmer_size"_a, "labels"_a, "indptr"_a,
          "cells"_a, "name_of_cell"_a, "pool"_a, "text_start"_a, "text_len"_a,
          "The lines of a k-mer query as tab-separated text, handed to write(bytes) in chunks of a few MB.\n\n"
          "Row r: the letters of codes[r] (k = kmer_size), a tab, labels[r] (an n x width uint8 array, NUL "
          "bytes left out), a tab, its number of entries indptr[r + 1] - indptr[r], a tab, then the texts of "
          "its entries' cells one after the other, the last comma made the line end (\"\\n\" right after the "
          "tab when there is none). Entry e's text is pool[text_start[i]:text_start[i] + text_len[i]] with "
          "i = name_of_cell[cells[e]]; each text ends with a comma.");
}

}  // namespace tesko::py
