// Binding of the query's tab-separated writer (common/query_tsv.hpp): the arrays checked here, the
// text made in chunks without the interpreter lock and handed to a write callable.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <string>

#include "common/bind/convert.hpp"
#include "common/errors.hpp"
#include "common/query_tsv.hpp"

namespace tesko::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Text handed over once a chunk passes this many bytes.
constexpr size_t kChunkBytes = size_t{1} << 22;

// Takes nine Python objects, checks them as typed arrays, and points a QueryTsvColumns view into
// their buffers; check_query_tsv then validates the whole view. The text is built in chunks of
// about 4 MiB (kChunkBytes) with the interpreter lock released. Each chunk is handed to the write
// callable as bytes, with the lock held again. The view holds raw pointers into the argument
// arrays, so it is only used within this call, while the caller's handles keep the arrays alive.
// Rows are produced in order, so the concatenation of the chunks is the full text.
void write_query_tsv_rows(nb::handle write, nb::handle codes, nb::handle kmer_size, nb::handle labels,
                          nb::handle indptr, nb::handle name_of_entry, nb::handle pool, nb::handle text_start,
                          nb::handle text_len) {
    ArrayArg<uint64_t> c = array_arg<uint64_t>(codes, "codes");
    // labels is read as a 2-D array: shape(0) must equal the row count and shape(1) gives
    // label_width.
    ArrayArg<uint8_t> l = array_arg<uint8_t>(labels, "labels", ArrayOptions{2});
    ArrayArg<int64_t> ip = array_arg<int64_t>(indptr, "indptr");
    ArrayArg<int64_t> ne = array_arg<int64_t>(name_of_entry, "name_of_entry");
    ArrayArg<uint8_t> pl = array_arg<uint8_t>(pool, "pool");
    ArrayArg<int64_t> ts = array_arg<int64_t>(text_start, "text_start");
    ArrayArg<int64_t> tl = array_arg<int64_t>(text_len, "text_len");
    // Only the relations between array lengths are checked here. The offsets held in indptr,
    // name_of_entry, text_start and text_len are passed on to check_query_tsv unexamined.
    if (l.shape(0) != c.size()) throw tesko::ValueError("labels must have one row per code");
    if (ip.size() != c.size() + 1) throw tesko::ValueError("indptr must have one entry more than codes");
    if (ts.size() != tl.size()) throw tesko::ValueError("text_start and text_len must have the same length");
    QueryTsvColumns cols;
    cols.codes = c.data();
    cols.n_rows = c.size();
    cols.kmer_size = int_arg<int32_t>(kmer_size);
    cols.labels = l.data();
    cols.label_width = l.shape(1);
    cols.indptr = ip.data();
    cols.name_of_entry = ne.data();
    cols.n_entries = ne.size();
    cols.pool = pl.data();
    cols.pool_size = pl.size();
    cols.text_start = ts.data();
    cols.text_len = tl.data();
    cols.n_names = ts.size();
    check_query_tsv(cols);
    std::string text;
    // An extra 64 KiB above the mark leaves room for the step of rows that crosses it.
    text.reserve(kChunkBytes + (size_t{1} << 16));
    uint64_t r = 0;
    // Example with 100,000 rows of 100 bytes: each step adds 409,600 bytes. Ten steps reach
    // 4,096,000 bytes, which is below 4,194,304, so an eleventh runs, and the first chunk holds
    // 45,056 rows.
    while (r < cols.n_rows) {
        {
            // The lock is taken back at the closing brace, before nb::bytes and write touch Python
            // objects.
            nb::gil_scoped_release unlocked;
            // clear() keeps the capacity, so the same buffer serves every chunk.
            text.clear();
            // Rows in steps of 4,096 until the chunk is full: one step of long lines may pass the
            // mark, which only makes the chunk bigger.
            while (r < cols.n_rows && text.size() < kChunkBytes) {
                const uint64_t end = std::min<uint64_t>(r + 4096, cols.n_rows);
                append_query_tsv(cols, r, end, text);
                r = end;
            }
        }
        // The return value of write is ignored. An exception raised by write propagates out and
        // stops the loop, and chunks already handed over stay written.
        write(nb::bytes(text.data(), text.size()));
    }
}

}  // namespace

void register_query_tsv(nb::module_& m) {
    // nb::sig supplies the typed Python signature that the plain handle parameters cannot give,
    // and .none() lets None through to the conversions for each argument.
    m.def("write_query_tsv_rows", &write_query_tsv_rows, "write"_a.none(), "codes"_a.none(), "kmer_size"_a.none(),
          "labels"_a.none(), "indptr"_a.none(), "name_of_entry"_a.none(), "pool"_a.none(), "text_start"_a.none(),
          "text_len"_a.none(),
          nb::sig("def write_query_tsv_rows(write: typing.Callable[[bytes], typing.Any], "
                  "codes: numpy.typing.NDArray[numpy.uint64], kmer_size: int, "
                  "labels: numpy.typing.NDArray[numpy.uint8], indptr: numpy.typing.NDArray[numpy.int64], "
                  "name_of_entry: numpy.typing.NDArray[numpy.int64], pool: numpy.typing.NDArray[numpy.uint8], "
                  "text_start: numpy.typing.NDArray[numpy.int64], text_len: numpy.typing.NDArray[numpy.int64]) "
                  "-> None"),
          "The lines of a k-mer query as tab-separated text, handed to write(bytes) in chunks of a few MB.\n\n"
          "Row r: the letters of codes[r] (k = kmer_size), a tab, labels[r] (an n x width uint8 array, NUL "
          "bytes left out), a tab, its number of entries indptr[r + 1] - indptr[r], a tab, then the texts of "
          "its entries' cells one after the other, the last comma made the line end (\"\\n\" right after the "
          "tab when there is none). Entry e's text is pool[text_start[i]:text_start[i] + text_len[i]] with "
          "i = name_of_entry[e]; each text ends with a comma.");
}

}  // namespace tesko::py
