// Merging several prefix indexes that share one k-mer layout into a new index directory, either in
// one shared cell space or as separate projects whose cells get combined identifiers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/host.hpp"
#include "indexes/format/index_format.hpp"
#include "indexes/read/prefix_index.hpp"
#include "indexes/write/index_parts.hpp"
#include "indexes/write/kway_merge.hpp"

namespace tesko {

struct MergeOptions {
    // Project merge: "n_cells" is the sum of the sources' counts instead of their maximum, and,
    // when project_of_source is not empty, every cell becomes a combined identifier.
    bool merge_projects = false;
    // Project number of each source position (empty: identifiers are kept unchanged).
    std::vector<uint32_t> project_of_source;
    int32_t project_id_shift = 23;  // used modulo 32
    uint32_t cell_id_mask = 0x7fffff;
    bool verbose = false;
    // Refuse (CorruptIndex naming the source's file and the bucket) every bucket the read-out
    // refuses (PrefixIndex::bucket_cells, decode_bucket_cells): a data block outside "data.bin",
    // shorter than its counts, with a broken varint or a cell list that is not strictly ascending.
    // Without it a block that is out of bounds or short is skipped with a warning.
    bool strict = false;
    // The "project_mapping" value already rendered as JSON at nesting depth 1 ("" = key absent).
    std::string project_mapping_json;
    // A part also writes its slice of cell list offsets, every cell_list_step-th list (0: none).
    uint32_t cell_list_step = 0;
};

// Throws ValueError when a source's kmer_size, l_prefix or l_suffix differs from the first one,
// or when a project number does not fit in the bits above the shift. Writes nothing.
void check_merge_inputs(const std::vector<PrefixIndex*>& sources, const MergeOptions& options);

// Merges the open sources into output_dir (created when missing) and closes them. Logs progress
// (verbose) and the final line to `host`. A failure midway leaves no "meta.json" in output_dir.
// Returns the number of distinct k-mers written.
// What a split project merge of `index` with other indexes is planned from (plan_ranges_from_samples):
// the buckets in at most n_groups groups of consecutive prefixes, each non-empty group as its first
// prefix and the data bytes of its buckets, and those bytes in all. Reads only the bucket table.
RangeSamples index_range_samples(const PrefixIndex& index, uint64_t n_groups);

uint64_t merge_prefix_indices(const std::vector<PrefixIndex*>& sources, const std::string& output_dir,
                              const MergeOptions& options, Host& host);

// The merge of the buckets [range.lo, range.hi) only, into the index part part_dir
// (index_parts.hpp); closes the sources. Returns the part's number of k-mers.
uint64_t merge_prefix_indices_part(const std::vector<PrefixIndex*>& sources, const std::string& part_dir,
                                   const MergeOptions& options, PrefixRange range, Host& host);

// Joins the parts of a merge of these sources (written with the same options, covering every
// prefix in order) into the index merge_prefix_indices writes, byte for byte; closes the sources.
uint64_t join_merged_index_parts(const std::vector<PrefixIndex*>& sources, const std::vector<std::string>& part_dirs,
                                 const std::string& output_dir, const MergeOptions& options, Host& host);

// "n_cells" of the merged index: the sum of the sources' for a project merge, else their maximum.
uint64_t merged_n_cells(const std::vector<PrefixIndex*>& sources, const MergeOptions& options);

// The merged index's header text (json.dump(..., indent=2) layout, keys in their fixed order).
std::string merge_meta_json_text(const IndexGeometry& g, uint64_t n_kmers, uint64_t n_cells,
                                 const MergeOptions& options);

}  // namespace tesko
