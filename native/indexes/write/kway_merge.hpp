// The k-way merge build: streams any number of sorted chunk files into one prefix index directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/host.hpp"
#include "indexes/write/index_parts.hpp"

namespace tesko {

// Creates output_dir when missing. Every chunk is opened and its size checked against its header
// before any output file is touched (OSError "Cannot open " + path; ValueError for a short or
// mis-sized chunk). Records out of pair order, k-mer codes beyond kmer_size and the reserved cell
// 0xFFFFFFFF raise ValueError naming the chunk; the directory is then left without "meta.json".
// Logs through `host` (the "PrefixIndex.build" logger in Python) and checks it every 1,000,000 records.
// With cell_list_step > 0 "cell_list_offsets.bin" is written as the buckets are (IndexWriter).
void build_from_sorted_chunks(const std::vector<std::string>& chunk_paths, const std::string& output_dir,
                              int kmer_size, int l_prefix, uint64_t n_cells, Host& host, uint32_t cell_list_step = 0);

// Weighted prefixes that plan_ranges_from_samples splits: evenly spaced records of every chunk
// (kRangeSamplesPerChunk at most), each as its prefix and the records it stands for, and the
// chunks' records in all (or another measure of the work, as index_range_samples gives).
struct RangeSamples {
    std::vector<uint64_t> prefixes;
    std::vector<double> weights;
    uint64_t records = 0;
};
RangeSamples sample_prefix_ranges(const std::vector<std::string>& chunk_paths, int kmer_size, int l_prefix);

// Prefix boundaries (as plan_prefix_ranges gives) splitting n weighted samples, in any order, whose
// weights add up to `records`, into about n_ranges ranges; ValueError for a prefix not below n_prefixes.
std::vector<uint64_t> plan_ranges_from_samples(const uint64_t* prefixes, const double* weights, size_t n,
                                               uint64_t records, uint64_t n_prefixes, size_t n_ranges);

// Prefix boundaries 0 = b0 < b1 < ... < bn = n_prefixes that split the chunks' records into about
// n_ranges ranges [b(i), b(i+1)) of similar size, judged from evenly spaced records of every chunk
// (fewer ranges when the records crowd into few prefixes). Opens and checks every chunk as the
// build does; writes nothing.
std::vector<uint64_t> plan_prefix_ranges(const std::vector<std::string>& chunk_paths, int kmer_size, int l_prefix,
                                         size_t n_ranges);

// Merges the records of the buckets [lo, hi) of the chunks into the index part part_dir
// (index_parts.hpp), which the join turns into the index that build_from_sorted_chunks writes.
// Records out of pair order, k-mers too large and reserved cells raise ValueError as there. Checks
// `host` for interrupts only, so it can run on any thread that may call it.
PartSummary merge_chunk_range(const std::vector<std::string>& chunk_paths, const std::string& part_dir, int kmer_size,
                              int l_prefix, uint64_t lo, uint64_t hi, Host& host, uint32_t cell_list_step = 0);

// build_from_sorted_chunks on `threads` threads: the prefixes are split into ranges of similar
// size, merged into parts under parts_dir (created, and removed afterwards whatever happens) and
// joined. The same index, byte for byte; one thread is build_from_sorted_chunks itself.
void build_from_sorted_chunks_threaded(const std::vector<std::string>& chunk_paths, const std::string& output_dir,
                                       const std::string& parts_dir, int kmer_size, int l_prefix, uint64_t n_cells,
                                       int threads, Host& host, uint32_t cell_list_step = 0);

// Ranges per merge thread: more ranges than threads even out what the sampling misjudges.
constexpr size_t kRangesPerThread = 4;
// Records read from each chunk to judge where its records fall.
constexpr uint64_t kRangeSamplesPerChunk = 1024;

// Above this many chunks the merge selects through a heap instead of scanning every reader.
constexpr size_t kLinearMergeMaxChunks = 4;

}  // namespace tesko
