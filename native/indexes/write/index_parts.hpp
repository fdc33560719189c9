// Index parts: one prefix range [lo, hi) of an index written on its own, so that ranges can be
// merged at once (on threads or on other machines) and then joined into the one index that a
// single merge writes, byte for byte. A part is a folder: "suffixes.bin" (the range's suffix
// blocks, without the index's 4-byte start), "data.bin" (its data blocks), "pi.bin" (the table
// slice of the range: three arrays of hi - lo entries, offsets counted from the part's own files)
// and "part.txt", its summary, written last; with cell list offsets, "cell_list_offsets.part", the
// range's slice of "cell_list_offsets.bin" laid out as a whole file of hi - lo buckets.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/host.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

inline constexpr const char* kPartFile = "part.txt";
inline constexpr const char* kCellListOffsetsPartFile = "cell_list_offsets.part";

// The buckets lo, ..., hi - 1.
struct PrefixRange {
    uint64_t lo = 0, hi = 0;
};

struct PartSummary {
    int kmer_size = 0, l_prefix = 0;
    uint64_t lo = 0, hi = 0;
    uint64_t n_kmers = 0, n_buckets = 0;
    uint64_t suffix_bytes = 0, data_bytes = 0;
    uint32_t suffix_crc = 0, data_crc = 0, pi_crc = 0;
};

// "key value" lines.
std::string part_summary_text(const PartSummary& p);
// The summary of the part in part_dir: ValueError naming the folder when "part.txt" is missing
// (the part was never finished) or unreadable, or when the part's files have other sizes.
PartSummary read_part_summary(const std::string& part_dir);

// Joins parts, given in range order and covering [0, n_prefixes) without gap, into an index in
// output_dir (created when missing): the blocks are copied as they are, every table entry moves
// up by the bytes of the parts before its own, and the checksums of "suffixes.bin" and "data.bin"
// are combined from the parts' without reading the blocks again ("pi.bin"'s is computed as it is
// written). When every part holds its slice of cell list offsets (with one step), the slices are
// joined into "cell_list_offsets.bin", the bytes the post pass writes; otherwise none is left.
// "meta.json" is written last, from meta_text(counts). The parts are left in place.
IndexCounts join_index_parts(const std::vector<std::string>& part_dirs, const std::string& output_dir,
                             const IndexGeometry& g, const std::function<std::string(const IndexCounts&)>& meta_text,
                             Host& host);

}  // namespace tesko
