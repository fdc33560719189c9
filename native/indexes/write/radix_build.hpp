// Radix build: an index directory from two parallel in-memory arrays of (k-mer code, cell) pairs.
// One counting pass by prefix, one stable scatter, then per prefix a small sort and the bucket writer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/host.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

// Writes a complete index into the existing directory `output_dir` from the first `tp` pairs
// (kmers[i], cells[i]). Duplicate pairs are stored once; "n_cells" is recorded as 0.
//
// Everything is validated before any file is touched (ValueError): l_prefix and
// l_suffix = kmer_size - l_prefix within 0..15, non-null arrays when tp > 0, every code below
// 4^kmer_size, no cell 0xFFFFFFFF. Progress and timing lines go to `host`, which is also asked to
// stop at the progress points. The caller's arrays are only read; the function does not touch
// Python, so callers may run it without the interpreter lock. With threads > 1 the work is shared
// by that many threads (only the calling one talks to `host`); the index is the same. With
// cell_list_step > 0 "cell_list_offsets.bin" is written as the buckets are (IndexWriter).
IndexCounts build_index_radix(const uint64_t* kmers, const uint32_t* cells, uint64_t tp,
                              const std::string& output_dir, int kmer_size, int l_prefix, Host& host,
                              int threads = 1, uint32_t cell_list_step = 0);

// A stretch of consecutive pairs that share one cell (the k-mers of one read).
struct CellRun {
    uint32_t cell;
    uint32_t n;
};

// Writes the cells of runs[0, n_runs) one per pair into out (room for every pair they cover).
inline void spell_cells(const CellRun* runs, uint64_t n_runs, uint32_t* out) {
    for (uint64_t r = 0; r < n_runs; ++r) out = std::fill_n(out, runs[r].n, runs[r].cell);
}

// The same from an ingestion's own buffer: k-mers, and their cells as runs covering them in order.
// The k-mer array is consumed: its pages are given back to the system while the pairs are
// partitioned, so that the peak holds about one copy of the pairs instead of two. The index
// written is the same; the k-mers read as zeros afterwards (their storage stays allocated and is
// freed by its owner as usual).
IndexCounts build_index_radix_consuming(uint64_t* kmers, const CellRun* runs, uint64_t n_runs, uint64_t tp,
                                        const std::string& output_dir, int kmer_size, int l_prefix, Host& host,
                                        int threads = 1, uint32_t cell_list_step = 0);

}  // namespace tesko
