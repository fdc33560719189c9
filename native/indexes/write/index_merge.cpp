/*
 * Merges prefix indexes one bucket at a time. For each prefix, each source's suffixes and cell
 * lists are decoded, optionally turned into combined project identifiers, gathered as (suffix,
 * cell) pairs, sorted and handed to an IndexWriter. Every public entry point first runs
 * check_merge_inputs and refuse_source_as_output. merge_prefix_indices writes a whole index in one
 * pass, merge_prefix_indices_part writes one prefix range as a part, and join_merged_index_parts
 * hands finished parts to join_index_parts with the same meta.json text. Buckets whose cells could
 * not all be decoded are counted per source and reported in one warning per source.
 */
#include "indexes/write/index_merge.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"
#include "indexes/format/bucket_codec.hpp"
#include "indexes/write/index_writer.hpp"

namespace tesko {

namespace {

// Prefixes between progress checks: when a host is given, every 500000th prefix (never prefix 0)
// logs a line if verbose and always polls for an interrupt.
constexpr uint64_t kProgressEvery = 500000;
// Extra cell slots added whenever the cell buffer is regrown, so a slightly larger later bucket
// does not force another reallocation.
constexpr uint32_t kHeadroom = 1024;

std::string geometry_text(const IndexGeometry& g) {
    return "kmer_size=" + std::to_string(g.kmer_size) + ", l_prefix=" + std::to_string(g.l_prefix) +
           ", l_suffix=" + std::to_string(g.l_suffix);
}

// Decode buffers reused across prefixes and sources; they only grow.
struct MergeBuffers {
    std::vector<uint32_t> suffixes, counts, cells;
    std::vector<uint64_t> cell_offsets;
    // The cell buffer starts at 4194304 entries and is regrown by assign, which drops its
    // contents; that is harmless because each decode overwrites the cells it reports.
    MergeBuffers() : suffixes(65536), counts(65536), cells(4194304), cell_offsets(65536) {}
};

// Compares device and inode, so two spellings of one directory (relative, absolute, through a
// link) match. When either stat fails, for example because output_dir does not exist yet, the
// answer is false.
bool same_directory(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Raised when a remapped cell equals kNoCell; the message names the source position and the
// bucket.
[[noreturn]] void reserved_cell(uint64_t prefix, size_t pos) {
    throw ValueError("The combined cell identifier of a cell of index " + std::to_string(pos) + " in bucket " +
                     std::to_string(prefix) + " is 4294967295, which is reserved; choose another " +
                     "project number, project_id_shift or cell_id_mask");
}

}  // namespace

// Checks run in order: an empty list, then each source must be loaded and share the first source's
// geometry, then the project numbers, and those only when remapping is on.
void check_merge_inputs(const std::vector<PrefixIndex*>& sources, const MergeOptions& o) {
    if (sources.empty()) throw ValueError("No indices");
    const IndexGeometry& g0 = sources[0]->geometry();
    for (size_t i = 0; i < sources.size(); ++i) {
        const PrefixIndex& s = *sources[i];
        if (!s.is_loaded()) throw RuntimeError("Not open");
        const IndexGeometry& g = s.geometry();
        if (g.kmer_size != g0.kmer_size || g.l_prefix != g0.l_prefix || g.l_suffix != g0.l_suffix)
            throw ValueError("Cannot merge indices with different layouts: " + s.paths().index_dir + " has " +
                             geometry_text(g) + ", but " + sources[0]->paths().index_dir + " has " +
                             geometry_text(g0));
    }
    if (o.merge_projects && !o.project_of_source.empty()) {
        if (o.project_of_source.size() != sources.size())
            throw ValueError("project mapping does not cover the indices");
        // The shift is taken modulo 32, and max_project is what fits above it. Example: shift 23
        // gives 4294967295 >> 23 = 511; shift 32 becomes 0 and allows any number; shift -1 becomes
        // 31 and allows 0 and 1.
        const uint32_t shift = static_cast<uint32_t>(o.project_id_shift) & 31u;
        const uint32_t max_project = UINT32_MAX >> shift;
        for (size_t i = 0; i < sources.size(); ++i)
            if (o.project_of_source[i] > max_project)
                throw ValueError("Project number " + std::to_string(o.project_of_source[i]) + " of index " +
                                 std::to_string(i) + " does not fit above project_id_shift " +
                                 std::to_string(o.project_id_shift) + " (at most " + std::to_string(max_project) +
                                 ")");
    }
}

// The common keys come first, then merge_projects, project_id_shift and cell_id_mask.
// project_mapping is added only when it is not empty, and it is inserted as already-rendered JSON
// text.
std::string merge_meta_json_text(const IndexGeometry& g, uint64_t n_kmers, uint64_t n_cells, const MergeOptions& o) {
    JsonObjectText j = meta_json_common(g, n_kmers, n_cells);
    j.add("merge_projects", o.merge_projects ? "true" : "false")
        .add("project_id_shift", std::to_string(o.project_id_shift))
        .add("cell_id_mask", std::to_string(o.cell_id_mask));
    if (!o.project_mapping_json.empty()) j.add("project_mapping", o.project_mapping_json);
    return j.str();
}

namespace {

// Merges the buckets [range.lo, range.hi) of the sources into the writer; counts the buckets whose
// cells could not all be decoded in skipped_buckets.
void merge_bucket_range(const std::vector<PrefixIndex*>& sources, IndexWriter& writer, const MergeOptions& o,
                        PrefixRange range, std::vector<uint64_t>& skipped_buckets, Host* host) {
    // Any source's geometry would do: check_merge_inputs has already made them equal.
    const IndexGeometry& g = sources[0]->geometry();
    const uint64_t n_prefixes = g.n_prefixes();
    const bool remap = o.merge_projects && !o.project_of_source.empty();
    const uint32_t shift = static_cast<uint32_t>(o.project_id_shift) & 31u;
    // Each call owns its own buffers, so calls on different ranges share no decode state.
    MergeBuffers buf;
    std::vector<SuffixCell> pairs;
    const double t0 = wall_seconds();

    for (uint64_t p = range.lo; p < range.hi; ++p) {
        if (host && p != 0 && p % kProgressEvery == 0) {
            if (o.verbose)
                host->info("  " + grouped(p) + "/" + grouped(n_prefixes) + " (" +
                           fixed(100.0 * static_cast<double>(p) / static_cast<double>(n_prefixes), 1) + "%) " +
                           grouped(writer.counts().n_kmers) + " kmers " + fixed(wall_seconds() - t0, 1) + "s");
            host->check_interrupt();
        }
        // pairs collects every source's contribution to prefix p before one sort and one write.
        pairs.clear();
        for (size_t pos = 0; pos < sources.size(); ++pos) {
            const PrefixIndex& src = *sources[pos];
            // A result below 1 means this source adds nothing to the bucket.
            const int64_t n = src.decode_bucket_suffixes(p, buf.suffixes, buf.cell_offsets, buf.counts);
            if (n < 1) continue;
            const uint32_t nk = static_cast<uint32_t>(n);

            uint64_t nd = 0;
            const uint32_t dl = src.data_length(p);
            // bucket_cells gives the cell total to decode; the buffer is grown before
            // decode_bucket_cells writes into it.
            if (o.strict) {
                // The read-out's rule: a bucket it refuses ends the merge.
                nd = src.bucket_cells(p, buf.counts.data(), n);
                if (nd > buf.cells.size()) buf.cells.assign(nd + kHeadroom, 0);
                src.decode_bucket_cells(p, buf.counts.data(), buf.cell_offsets.data(), n, nd, buf.cells.data());
            } else if (dl != 0) {
                uint64_t total = 0;
                for (uint32_t i = 0; i < nk; ++i) total += buf.counts[i];
                // Sized only for a block that lies inside "data.bin", and never beyond what dl
                // bytes can hold, whatever the counts claim.
                const uint8_t* block = src.data_block_ptr(src.data_offset(p), dl);
                if (block) {
                    const uint64_t need = std::min<uint64_t>(total, dl);
                    if (need > buf.cells.size()) buf.cells.assign(need + kHeadroom, 0);
                    bool broken = false;
                    nd = decode_data_block(block, dl, buf.counts.data(), nk, buf.cells.data(), buf.cells.size(),
                                           &broken);
                    // Cells read past a broken varint would differ from what the queries answer.
                    if (broken)
                        throw CorruptIndex::of(src.paths().data_path, static_cast<int64_t>(p),
                                               "a cell list of bucket " + std::to_string(p) +
                                               " holds a broken varint (" + src.paths().data_path + ")");
                }
                // A block outside "data.bin" (nd 0) or one that decoded fewer cells than the
                // counts claim is counted once for this source. The cells that were decoded are
                // still merged.
                if (nd < total) ++skipped_buckets[pos];
            }
            if (nd == 0) continue;

            // Example: project 3 with shift 23 gives 3 << 23 = 25165824. Cell 5, masked by
            // 0x7fffff, then becomes 25165829.
            const uint32_t project = remap ? o.project_of_source[pos] << shift : 0;
            for (uint32_t i = 0; i < nk; ++i) {
                const uint64_t begin = buf.cell_offsets[i];
                // Clamped to nd, so a short decode keeps only the cells actually decoded. A list
                // that starts at or past nd gives end <= begin, and its loop does not run.
                const uint64_t end = std::min<uint64_t>(begin + buf.counts[i], nd);
                const uint32_t suffix = buf.suffixes[i];
                if (remap) {
                    for (uint64_t j = begin; j < end; ++j) {
                        const uint32_t cell = (buf.cells[j] & o.cell_id_mask) | project;
                        if (cell == kNoCell) [[unlikely]] reserved_cell(p, pos);
                        pairs.push_back({suffix, cell});
                    }
                } else {
                    for (uint64_t j = begin; j < end; ++j) pairs.push_back({suffix, buf.cells[j]});
                }
            }
        }
        if (!pairs.empty()) {
            // Pairs from several sources interleave by suffix, so a sort is needed in general. The
            // check skips it in the common single-source, already ordered case.
            if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
            // Prefixes with no pairs are never passed to the writer.
            writer.write_bucket(p, pairs);
        }
    }

}

// Emits at most one warning per source, using the counts merge_bucket_range accumulated.
void warn_skipped(const std::vector<PrefixIndex*>& sources, const std::vector<uint64_t>& skipped_buckets, Host& host) {
    for (size_t pos = 0; pos < sources.size(); ++pos)
        if (skipped_buckets[pos] != 0)
            host.warning("Merge: " + grouped(skipped_buckets[pos]) + " bucket(s) of " +
                         sources[pos]->paths().index_dir +
                         " have a data block outside data.bin or shorter than their counts; the cells that "
                         "could not be decoded were skipped");
}

void refuse_source_as_output(const std::vector<PrefixIndex*>& sources, const std::string& output_dir) {
    // Rewriting a source in place would truncate files that are still mapped for reading.
    for (const PrefixIndex* s : sources)
        if (same_directory(s->paths().index_dir, output_dir))
            throw ValueError("output_dir " + output_dir + " is one of the merged indices");
}

}  // namespace

// Example: sources with 100 and 250 cells give 350 for a project merge and 250 otherwise.
uint64_t merged_n_cells(const std::vector<PrefixIndex*>& sources, const MergeOptions& o) {
    uint64_t n_cells = 0;
    for (const PrefixIndex* s : sources)
        n_cells = o.merge_projects ? n_cells + s->header().n_cells : std::max(n_cells, s->header().n_cells);
    return n_cells;
}

RangeSamples index_range_samples(const PrefixIndex& index, uint64_t n_groups) {
    RangeSamples out;
    const uint64_t n = index.n_prefixes();
    if (!index.has_table() || n == 0) return out;
    // The width is the ceiling of n / n_groups, with n_groups of 0 treated as 1. Example: 10
    // prefixes in 3 groups gives width 4, so the groups are [0,4), [4,8) and [8,10).
    const uint64_t width = (n + std::max<uint64_t>(n_groups, 1) - 1) / std::max<uint64_t>(n_groups, 1);
    for (uint64_t lo = 0; lo < n; lo += width) {
        const uint64_t hi = std::min(n, lo + width);
        uint64_t bytes = 0;
        for (uint64_t p = lo; p < hi; ++p) bytes += index.data_length(p);
        // Groups whose buckets hold no data bytes are left out, so fewer than n_groups samples can
        // come back.
        if (bytes == 0) continue;
        out.prefixes.push_back(lo);
        out.weights.push_back(static_cast<double>(bytes));
        out.records += bytes;
    }
    return out;
}

uint64_t merge_prefix_indices(const std::vector<PrefixIndex*>& sources, const std::string& output_dir,
                              const MergeOptions& o, Host& host) {
    // Both checks come before make_dirs, so a rejected merge creates nothing.
    check_merge_inputs(sources, o);
    refuse_source_as_output(sources, output_dir);
    const IndexGeometry g = sources[0]->geometry();
    std::vector<uint64_t> skipped_buckets;  // filled by assign: GCC 12 warns wrongly on the sized constructor
    skipped_buckets.assign(sources.size(), 0);

    make_dirs(output_dir);
    IndexWriter writer(output_dir, g, "Cannot open output files");
    const double t0 = wall_seconds();
    merge_bucket_range(sources, writer, o, PrefixRange{0, g.n_prefixes()}, skipped_buckets, &host);
    warn_skipped(sources, skipped_buckets, host);

    const uint64_t n_cells = merged_n_cells(sources, o);
    // The meta text is built inside finish from the final counts, so n_kmers in meta.json is the
    // number actually written.
    const IndexCounts counts = writer.finish(
        [&](const IndexCounts& c) { return merge_meta_json_text(g, c.n_kmers, n_cells, o); });

    // The sources are closed only after the writer has finished; this is skipped if an exception
    // leaves earlier.
    for (PrefixIndex* s : sources) s->close();
    host.info("Merge: " + grouped(counts.n_kmers) + " kmers from " + std::to_string(sources.size()) +
              " indices in " + fixed(wall_seconds() - t0, 1) + "s");
    return counts.n_kmers;
}

uint64_t merge_prefix_indices_part(const std::vector<PrefixIndex*>& sources, const std::string& part_dir,
                                   const MergeOptions& o, PrefixRange range, Host& host) {
    check_merge_inputs(sources, o);
    refuse_source_as_output(sources, part_dir);
    const IndexGeometry g = sources[0]->geometry();
    std::vector<uint64_t> skipped_buckets;
    skipped_buckets.assign(sources.size(), 0);
    IndexWriter writer(part_dir, g, range);
    // The offsets slice is requested before any bucket reaches the writer.
    if (o.cell_list_step != 0) writer.write_cell_list_offsets(o.cell_list_step);
    merge_bucket_range(sources, writer, o, range, skipped_buckets, &host);
    warn_skipped(sources, skipped_buckets, host);
    const PartSummary part = writer.finish_part();
    for (PrefixIndex* s : sources) s->close();
    return part.n_kmers;
}

uint64_t join_merged_index_parts(const std::vector<PrefixIndex*>& sources, const std::vector<std::string>& part_dirs,
                                 const std::string& output_dir, const MergeOptions& o, Host& host) {
    check_merge_inputs(sources, o);
    refuse_source_as_output(sources, output_dir);
    const IndexGeometry g = sources[0]->geometry();
    // n_cells is read from the source headers before the sources are closed. The join itself reads
    // only part files.
    const uint64_t n_cells = merged_n_cells(sources, o);
    for (PrefixIndex* s : sources) s->close();
    return join_index_parts(part_dirs, output_dir, g, [&](const IndexCounts& c) {
        return merge_meta_json_text(g, c.n_kmers, n_cells, o);
    }, host).n_kmers;
}

}  // namespace tesko
