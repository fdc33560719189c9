/*
 * Encodes sorted (suffix, cell) buckets into a suffix stream and a data stream, and records where
 * each bucket's blocks start in a table of offsets and lengths. IndexWriter owns the streams, the
 * table and the counters. Its constructor removes any old "meta.json", opens the streams and
 * writes a 4-byte zero. write_bucket then feeds flush_bucket in strictly ascending bucket order,
 * and finish closes the streams and writes "pi.bin" and then "meta.json". write_empty_index writes
 * the same four files directly for an index with no k-mers.
 */
#include "indexes/bucket_writer.hpp"

#include <cstdio>
#include <limits>

#include "common/errors.hpp"
#include "indexes/varint.hpp"

namespace tesko {

// Groups the sorted pairs by suffix and keeps each distinct cell once per suffix. For example,
// (5,1),(5,1),(5,3),(9,2) gives suffixes [5,9], counts [2,1] and cells [1,3,2].
void flush_bucket(uint64_t bucket, const SuffixCell* pairs, size_t n_pairs, OutFile& suffix_stream,
                  OutFile& data_stream, uint64_t& suffix_pos, uint64_t& data_pos, BucketTable& table,
                  uint64_t& n_kmers, uint64_t& n_buckets, BucketScratch& s) {
    s.suffixes.clear();
    s.counts.clear();
    s.cells.clear();
    uint32_t prev_suffix = kNoCell;  // marker: no suffix seen yet
    uint32_t prev_cell = kNoCell;
    uint32_t running = 0;
    // any marks the first pair, so a first suffix equal to the kNoCell marker still opens a group.
    bool any = false;
    for (size_t i = 0; i < n_pairs; ++i) {
        const uint32_t suf = pairs[i].suffix;
        const uint32_t cell = pairs[i].cell;
        if (suf != prev_suffix || !any) {
            if (any) s.counts.push_back(running);
            s.suffixes.push_back(suf);
            running = 0;
            // Resetting prev_cell makes the first cell of each new suffix be kept.
            prev_cell = kNoCell;
            any = true;
        }
        if (cell != prev_cell) {
            s.cells.push_back(cell);
            ++running;
        }
        prev_suffix = suf;
        prev_cell = cell;
    }
    // With no pairs, nothing is encoded and the table and counters stay as they were.
    if (!any) return;
    s.counts.push_back(running);

    const size_t n = s.suffixes.size();
    if (n > std::numeric_limits<uint32_t>::max())
        throw ValueError("bucket " + std::to_string(bucket) + " holds more than 2^32 - 1 k-mers");

    // Both blocks are encoded before either is written, so a bucket that cannot be stored leaves
    // the streams and the table untouched.
    // Suffix block: n, s[0], deltas, counts.
    s.suffix_block.resize(10 * n + 8);
    uint8_t* p = s.suffix_block.data();
    // The 10 * n + 8 bytes cover the 8-byte header plus at most 5 bytes each for n - 1 deltas and
    // n counts.
    store_u32(p, static_cast<uint32_t>(n));
    store_u32(p + 4, s.suffixes[0]);
    size_t len = 8;
    // The deltas are positive because grouping leaves strictly ascending suffixes when the input
    // is sorted.
    for (size_t i = 1; i < n; ++i) len += write_varint(p + len, s.suffixes[i] - s.suffixes[i - 1]);
    for (size_t i = 0; i < n; ++i) len += write_varint(p + len, s.counts[i]);

    // Data block: per k-mer its first cell, then varint gaps.
    s.data_block.resize(4 * n + 5 * s.cells.size());
    // 4 * n + 5 * cells bounds the block: 4 bytes for each k-mer's first cell plus at most 5 per
    // gap. For cells [1,3] the result is 1 as 4 bytes, then the varint 2.
    uint8_t* d = s.data_block.data();
    size_t dl = 0, c = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t cnt = s.counts[i];
        store_u32(d + dl, s.cells[c]);
        dl += 4;
        for (uint32_t j = 1; j < cnt; ++j) dl += write_varint(d + dl, s.cells[c + j] - s.cells[c + j - 1]);
        c += cnt;
    }
    if (dl > std::numeric_limits<uint32_t>::max())
        throw ValueError("data block of bucket " + std::to_string(bucket) + " exceeds 4 GiB");

    // Each offset is the stream position before the write. suffix_pos starts at 4, just past the
    // leading zero.
    table.suf_off[bucket] = suffix_pos;
    suffix_stream.write(p, len);
    suffix_pos += len;
    table.dat_off[bucket] = data_pos;
    table.dat_len[bucket] = static_cast<uint32_t>(dl);
    data_stream.write(d, dl);
    data_pos += dl;
    n_kmers += n;
    n_buckets += 1;
}

IndexWriter::IndexWriter(const std::string& dir, const IndexGeometry& geometry, const std::string& open_error)
    : dir_(dir), geometry_(geometry), table_(geometry.n_prefixes()) {
    const std::string meta = path_join(dir, kMetaFile);
    if (path_exists(meta) && std::remove(meta.c_str()) != 0)
        throw OSError("Cannot remove the previous " + meta);
    try {
        suffixes_ = OutFile(path_join(dir, kSuffixFile), open_error);
        data_ = OutFile(path_join(dir, kDataFile), open_error);
    } catch (const FileNotFoundError&) {
        throw OSError(open_error);
    }
    const uint32_t zero = 0;
    // This 4-byte zero is why suffix_pos_ starts at 4, not 0.
    suffixes_.write_value(zero);
}

void IndexWriter::write_bucket(uint64_t bucket, const SuffixCell* pairs, size_t n_pairs) {
    if (bucket >= geometry_.n_prefixes())
        throw ValueError("bucket " + std::to_string(bucket) + " is beyond the index's " +
                         std::to_string(geometry_.n_prefixes()) + " prefixes");
    // last_bucket_ starts at -1, so bucket 0 may come first.
    if (static_cast<int64_t>(bucket) <= last_bucket_)
        throw ValueError("buckets must be written in strictly ascending order (bucket " +
                         std::to_string(bucket) + " after " + std::to_string(last_bucket_) + ")");
    // An empty bucket does not advance last_bucket_, so the same number may still come later with
    // pairs.
    if (n_pairs == 0) return;
    last_bucket_ = static_cast<int64_t>(bucket);
    flush_bucket(bucket, pairs, n_pairs, suffixes_, data_, suffix_pos_, data_pos_, table_, counts_.n_kmers,
                 counts_.n_buckets_written, scratch_);
}

// Writes 8 + 8 + 4 = 20 bytes per prefix, in three whole arrays rather than interleaved per
// bucket.
void write_bucket_table(const std::string& path, const BucketTable& t) {
    OutFile pi(path);
    pi.write(t.suf_off.data(), t.suf_off.size() * sizeof(uint64_t));
    pi.write(t.dat_off.data(), t.dat_off.size() * sizeof(uint64_t));
    pi.write(t.dat_len.data(), t.dat_len.size() * sizeof(uint32_t));
    pi.close();
}

IndexCounts IndexWriter::finish(uint64_t n_cells) {
    suffixes_.close();
    data_.close();
    write_bucket_table(path_join(dir_, kPiFile), table_);
    counts_.n_cells = n_cells;
    // "meta.json" is written only after every other file is closed, so a directory that has it is
    // complete.
    write_text_file(path_join(dir_, kMetaFile), meta_json_text(geometry_, counts_));
    return counts_;
}

void write_empty_index(const std::string& dir, int kmer_size, int l_prefix, int l_suffix, uint64_t n_cells) {
    // l_suffix is recorded as given, but never one the reader would refuse.
    check_geometry(kmer_size, l_prefix, l_suffix, false);
    IndexGeometry g{kmer_size, l_prefix, l_suffix};
    const std::string meta = path_join(dir, kMetaFile);
    if (path_exists(meta) && std::remove(meta.c_str()) != 0)
        throw OSError("Cannot remove the previous " + meta);
    {
        OutFile pi(path_join(dir, kPiFile));
        std::vector<uint8_t> zeros(1 << 20, 0);
        uint64_t left = g.pi_bytes();
        while (left) {
            // Writes the zero table in 1 MiB slices, so memory stays fixed whatever pi_bytes is.
            size_t k = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
            pi.write(zeros.data(), k);
            left -= k;
        }
        pi.close();
    }
    {
        OutFile suf(path_join(dir, kSuffixFile));
        const uint32_t zero = 0;
        suf.write_value(zero);
        suf.close();
    }
    OutFile(path_join(dir, kDataFile)).close();
    IndexCounts c;
    c.n_cells = n_cells;
    write_text_file(meta, meta_json_text(g, c));
}

}  // namespace tesko
