// The post pass that writes "cell_list_offsets.bin" for a finished index: it reads the bucket
// table, the suffix blocks and the data blocks and records, for every step-th k-mer of each
// bucket, its suffix and where its suffix, count and cell list lie.
#pragma once
#include <cstdint>
#include <string>

#include "indexes/read/prefix_index.hpp"

namespace tesko {

class Host;

// Writes the sidecar of the open `index` to `path` (CorruptIndex naming the index file when a
// bucket does not decode; nothing is left at `path` on failure). Checks for interrupts every
// 65,536 buckets. Returns the bytes written.
uint64_t write_cell_list_offsets(const PrefixIndex& index, const std::string& path, uint32_t step, Host& host);

}  // namespace tesko
