// The k-way merge build: streams any number of sorted chunk files into one prefix index directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/host.hpp"

namespace tesko {

// Creates output_dir when missing. Every chunk is opened and its size checked against its header
// before any output file is touched (OSError "Cannot open " + path; ValueError for a short or
// mis-sized chunk). Records out of pair order, k-mer codes beyond kmer_size and the reserved cell
// 0xFFFFFFFF raise ValueError naming the chunk; the directory is then left without "meta.json".
// Logs through `host` (the "PrefixIndex.build" logger in Python) and checks it every 1,000,000 records.
void build_from_sorted_chunks(const std::vector<std::string>& chunk_paths, const std::string& output_dir,
                              int kmer_size, int l_prefix, uint64_t n_cells, Host& host);

// Above this many chunks the merge selects through a heap instead of scanning every reader.
constexpr size_t kLinearMergeMaxChunks = 4;

}  // namespace tesko
