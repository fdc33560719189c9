// The one bucket writer every index builder goes through, and the IndexWriter that owns a
// directory being written: streams, bucket table, counters, and "meta.json" written last.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/checksum.hpp"
#include "common/file_io.hpp"
#include "common/raw_vector.hpp"
#include "indexes/format/index_format.hpp"
#include "indexes/format/index_meta.hpp"
#include "indexes/format/varint.hpp"
#include "indexes/write/cell_list_offsets_writer.hpp"
#include "indexes/write/index_parts.hpp"
#include "indexes/write/write_behind_file.hpp"

namespace tesko {

// One (suffix, cell) pair of a bucket; buckets are sorted by suffix, then cell (unsigned).
struct SuffixCell {
    uint32_t suffix;
    uint32_t cell;
    friend bool operator<(const SuffixCell& a, const SuffixCell& b) {
        return a.suffix != b.suffix ? a.suffix < b.suffix : a.cell < b.cell;
    }
};

// Where one bucket went: its table entry.
struct BucketEntry {
    uint64_t suf_off = 0;
    uint64_t dat_off = 0;
    uint32_t dat_len = 0;
};

// "pi.bin" written while the buckets arrive in ascending order, so that no writer needs the whole
// table (20 bytes per prefix) in memory. The file is sized up front; entries are buffered a chunk
// at a time and chunks without any bucket stay zero (sparse) without being written.
class BucketTableFile {
public:
    BucketTableFile() = default;
    // Creates the file at its final size (zeros); OSError on failure.
    void open(const std::string& path, uint64_t n_prefixes);
    BucketTableFile(const BucketTableFile&) = delete;
    BucketTableFile& operator=(const BucketTableFile&) = delete;
    ~BucketTableFile();  // closes without reporting: call close() on the success path

    // Buckets strictly ascending, below n_prefixes (checked by the caller).
    void set(uint64_t bucket, const BucketEntry& e) {
        if (bucket - chunk_base_ >= kChunk) next_chunk(bucket);
        const uint64_t i = bucket - chunk_base_;
        suf_off_[i] = e.suf_off;
        dat_off_[i] = e.dat_off;
        dat_len_[i] = e.dat_len;
        dirty_ = true;
    }
    void close();
    // CRC-32C of the whole file, valid after close(). Chunks are written in ascending order, so
    // each of the three arrays is checksummed as it goes, the skipped (zero) chunks folded in.
    uint32_t checksum() const { return crc_; }
    uint64_t size() const { return 20 * n_prefixes_; }

private:
    static constexpr uint64_t kChunk = 65536;
    void next_chunk(uint64_t bucket);
    void flush_chunk();
    void pwrite_all(const void* data, size_t size, uint64_t offset);

    int fd_ = -1;
    std::string path_;
    uint64_t n_prefixes_ = 0;
    uint64_t chunk_base_ = 0;
    bool dirty_ = false;
    std::unique_ptr<uint64_t[]> suf_off_, dat_off_;
    std::unique_ptr<uint32_t[]> dat_len_;
    Crc32c array_crc_[3];
    uint64_t array_done_[3] = {0, 0, 0};  // bytes of each array checksummed so far
    uint32_t crc_ = 0;
};

// One file of the checksum manifest.
struct ChecksumEntry {
    std::string file;  // name inside the index directory
    uint64_t size;
    uint32_t crc32c;
};
// The manifest text: {"algorithm": "crc32c", "files": {name: {"size": n, "crc32c": "8 hex digits"}}}.
std::string checksum_manifest_text(const std::vector<ChecksumEntry>& entries);

// Reusable encode buffers, so a build allocates them once instead of per bucket. They grow to the
// largest bucket and are never zero-filled (every byte handed to a stream is written first).
struct BucketScratch {
    template <class T>
    struct Buffer {
        std::unique_ptr<T[]> data;
        size_t capacity = 0;
        T* reserve(size_t n) {
            if (n > capacity) {
                data.reset(new T[n]);
                capacity = n;
            }
            return data.get();
        }
    };
    Buffer<uint32_t> counts;
    Buffer<uint8_t> suffix_block, data_block;
};

// Encodes one bucket given as keys packed (suffix << 32) | cell, sorted ascending, never the
// reserved cell, into the suffix and data blocks at sblock and dblock (room for 18 and 5 bytes a
// pair, plus 16). counts holds one entry per pair. Repeated pairs are stored once.
struct KeysEncoded {
    size_t suffix_len, data_len, n_kmers;
};
inline KeysEncoded encode_sorted_keys(const uint64_t* keys, size_t n_pairs, uint32_t* counts, uint8_t* sblock,
                                      uint8_t* dblock) {
    uint64_t prev = keys[0];
    store_u32(sblock + 4, static_cast<uint32_t>(prev >> 32));
    store_u32(dblock, static_cast<uint32_t>(prev));
    uint8_t* sp = sblock + 8;
    uint8_t* dp = dblock + 4;
    size_t n = 0;
    uint32_t run = 1;
    for (size_t i = 1; i < n_pairs; ++i) {
        const uint64_t k = keys[i];
        if (k == prev) continue;  // repeated pair
        const uint32_t suf = static_cast<uint32_t>(k >> 32);
        const uint32_t prev_suf = static_cast<uint32_t>(prev >> 32);
        if (suf != prev_suf) {
            counts[n++] = run;
            run = 1;
            sp = put_varint_wide(sp, suf - prev_suf);
            store_u32(dp, static_cast<uint32_t>(k));
            dp += 4;
        } else {
            ++run;
            dp = put_varint_wide(dp, static_cast<uint32_t>(k) - static_cast<uint32_t>(prev));
        }
        prev = k;
    }
    counts[n++] = run;
    for (size_t i = 0; i < n; ++i) sp = put_varint_wide(sp, counts[i]);
    store_u32(sblock, static_cast<uint32_t>(n));
    return {static_cast<size_t>(sp - sblock), static_cast<size_t>(dp - dblock), n};
}

// Consecutive buckets encoded away from the IndexWriter, so that several threads can encode while
// one writes: the blocks, and each bucket's entry relative to the run's start.
class EncodedRun {
public:
    struct Entry {
        uint64_t bucket;
        uint64_t suf_off, dat_off;
        uint32_t dat_len;
        uint32_t offsets_len;  // its cell list offsets' bytes (when the run records them)
        uint64_t offsets_off, n_kmers;
    };
    void clear() {
        suffix_.clear();
        data_.clear();
        offsets_.clear();
        entries_.clear();
        n_kmers_ = 0;
    }
    // Records each bucket's cell list offsets too (cell_list_record), every step-th k-mer; 0 for none.
    void record_cell_list_offsets(uint32_t step) { step_ = step; }
    uint32_t cell_list_step() const { return step_; }
    // Room for buckets of n_pairs pairs in all, none larger than largest.
    void reserve_run(size_t n_pairs, size_t largest) {
        suffix_.reserve(suffix_.size() + 18 * n_pairs + 16);
        data_.reserve(data_.size() + 5 * n_pairs + 16);
        if (counts_.size() < largest) counts_.resize(largest);
    }
    // Buckets ascending, keys as for IndexWriter::append_bucket; order is checked when appended.
    void append_bucket(uint64_t bucket, const uint64_t* keys, size_t n_pairs) {
        const size_t s0 = suffix_.size(), d0 = data_.size();
        suffix_.resize(s0 + 18 * n_pairs + 16);
        data_.resize(d0 + 5 * n_pairs + 16);
        const KeysEncoded e = encode_sorted_keys(keys, n_pairs, counts_.data(), suffix_.data() + s0, data_.data() + d0);
        suffix_.resize(s0 + e.suffix_len);
        data_.resize(d0 + e.data_len);
        const bool too_large =
            e.n_kmers > std::numeric_limits<uint32_t>::max() || e.data_len > std::numeric_limits<uint32_t>::max();
        if (too_large && oversized_ == kNone) oversized_ = bucket;
        const size_t o0 = offsets_.size();
        if (step_ != 0 && !too_large && e.n_kmers > step_) {
            const uint32_t dl = static_cast<uint32_t>(e.data_len);
            offsets_.resize(o0 + cell_list_record_bytes(static_cast<uint32_t>(e.n_kmers), dl, step_));
            // The blocks were just encoded from sorted keys: they always hold what their counts say.
            cell_list_record(suffix_.data() + s0, data_.data() + d0, dl, e.n_kmers, step_, offsets_.data() + o0);
        }
        entries_.push_back({bucket, s0, d0, static_cast<uint32_t>(e.data_len), static_cast<uint32_t>(offsets_.size() - o0),
                            o0, e.n_kmers});
        n_kmers_ += e.n_kmers;
    }
    const RawVector<uint8_t>& suffix_bytes() const { return suffix_; }
    const RawVector<uint8_t>& data_bytes() const { return data_; }
    const RawVector<uint8_t>& offset_bytes() const { return offsets_; }
    const std::vector<Entry>& entries() const { return entries_; }
    uint64_t n_kmers() const { return n_kmers_; }
    // The first bucket too large for the format (more than 2^32 - 1 k-mers or a data block over
    // 4 GiB), or kNone.
    static constexpr uint64_t kNone = ~uint64_t{0};
    uint64_t oversized() const { return oversized_; }

private:
    RawVector<uint8_t> suffix_, data_, offsets_;
    RawVector<uint32_t> counts_;
    uint32_t step_ = 0;
    std::vector<Entry> entries_;
    uint64_t n_kmers_ = 0;
    uint64_t oversized_ = kNone;
};

class IndexWriter {
public:
    // Opens "suffixes.bin" and "data.bin" in an existing directory and writes the 4-byte start of
    // "suffixes.bin". A "meta.json" already there is removed first, so that a run that fails midway
    // never leaves a directory that looks finished. Opening failures raise OSError(open_error).
    IndexWriter(const std::string& dir, const IndexGeometry& geometry,
                const std::string& open_error = "Cannot open output");
    // A part writer: only the buckets of `range`, into the part folder `dir` (index_parts.hpp),
    // finished by finish_part().
    IndexWriter(const std::string& dir, const IndexGeometry& geometry, PrefixRange range);

    // Buckets must come in strictly ascending order and below n_prefixes (ValueError otherwise).
    void write_bucket(uint64_t bucket, const SuffixCell* pairs, size_t n_pairs);
    // The same for pairs packed as (suffix << 32) | cell, sorted ascending as integers.
    void write_bucket(uint64_t bucket, const uint64_t* keys, size_t n_pairs) {
        // The commonest bucket of a large build holds one pair: 9 + 4 bytes, encoded in place.
        if (n_pairs == 1 && static_cast<int64_t>(bucket) > last_bucket_ && bucket < n_prefixes_ &&
            static_cast<uint32_t>(keys[0]) != kNoCell && sbuf_.capacity - sbuf_.size >= 9 &&
            dbuf_.capacity - dbuf_.size >= 4) {
            last_bucket_ = static_cast<int64_t>(bucket);
            uint8_t* sp = sbuf_.data.get() + sbuf_.size;
            store_u32(sp, 1);
            store_u32(sp + 4, static_cast<uint32_t>(keys[0] >> 32));
            sp[8] = 1;
            store_u32(dbuf_.data.get() + dbuf_.size, static_cast<uint32_t>(keys[0]));
            sbuf_.size += 9;
            dbuf_.size += 4;
            table_.set(bucket - base_, BucketEntry{suffix_pos_, data_pos_, 4});
            if (offsets_) offsets_->add(bucket - base_, 1, nullptr, 0);
            suffix_pos_ += 9;
            data_pos_ += 4;
            counts_.n_kmers += 1;
            counts_.n_buckets_written += 1;
            return;
        }
        write_keys(bucket, keys, n_pairs);
    }
    void write_bucket(uint64_t bucket, const std::vector<SuffixCell>& pairs) {
        write_bucket(bucket, pairs.data(), pairs.size());
    }

    // For builders that emit many small buckets in a row (millions of one- or two-pair buckets):
    // reserve_run makes room once for buckets holding n_pairs pairs in all, none larger than
    // largest, and append_bucket then encodes each one inline with no per-bucket call or refill.
    // Keys are packed as (suffix << 32) | cell, sorted ascending, never the reserved cell: the
    // caller guarantees both (a violation gives a wrong index, never a write outside the room).
    // Bucket order and range are still checked (ValueError).
    void reserve_run(size_t n_pairs, size_t largest) {
        make_room(18 * n_pairs + 16, 5 * n_pairs + 16);
        scratch_.counts.reserve(largest);
    }
    void append_bucket(uint64_t bucket, const uint64_t* keys, size_t n_pairs) {
        if (static_cast<int64_t>(bucket) <= last_bucket_ || bucket >= n_prefixes_) [[unlikely]]
            check_order(bucket);
        last_bucket_ = static_cast<int64_t>(bucket);
        const KeysEncoded e = encode_sorted_keys(keys, n_pairs, scratch_.counts.data.get(),
                                                 sbuf_.data.get() + sbuf_.size, dbuf_.data.get() + dbuf_.size);
        if (e.n_kmers > std::numeric_limits<uint32_t>::max() || e.data_len > std::numeric_limits<uint32_t>::max())
            [[unlikely]] too_large(bucket);
        commit_staged(bucket, e.suffix_len, e.data_len, e.n_kmers);
    }

    // From now on "cell_list_offsets.bin" is built as the buckets come, every step-th cell list
    // (1 to 65,536; before the first bucket): finish() completes it before "meta.json", the same
    // bytes as the post pass over the finished index. Nothing of the build then reads "suffixes.bin"
    // and "data.bin" back, so they are written behind (write_behind_file.hpp). A part writes its
    // slice (kCellListOffsetsPartFile), which join_index_parts puts together.
    void write_cell_list_offsets(uint32_t step);
    uint32_t cell_list_step() const { return offsets_ ? offsets_->step() : 0; }

    // Places buckets encoded elsewhere (EncodedRun, e.g. on other threads): their blocks go to the
    // streams as they are and their table entries are moved to where the blocks land. The same
    // bytes as appending the buckets one by one.
    void append_encoded(const EncodedRun& run);

    // Closes the streams and "pi.bin" (written as the buckets come), then writes "meta.json".
    // Returns the final counts.
    IndexCounts finish(uint64_t n_cells);
    // Same, for writers whose header carries other keys: meta_text renders it from the final counts.
    IndexCounts finish(const std::function<std::string(const IndexCounts&)>& meta_text);
    // Closes a part writer's files and writes its summary, "part.txt", last.
    PartSummary finish_part();

    const IndexGeometry& geometry() const { return geometry_; }
    const IndexCounts& counts() const { return counts_; }
    const std::string& dir() const { return dir_; }

private:
    // Blocks are encoded straight into these and reach the streams a few MB at a time.
    struct Staging {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0, capacity = 0;
    };
    // A bucket's blocks, encoded at the end of the staging buffers, become part of the index.
    void commit_staged(uint64_t bucket, size_t suffix_len, size_t data_len, uint64_t n_kmers) {
        if (offsets_) [[unlikely]]
            add_offsets(bucket, sbuf_.data.get() + sbuf_.size, dbuf_.data.get() + dbuf_.size, data_len, n_kmers);
        sbuf_.size += suffix_len;
        dbuf_.size += data_len;
        table_.set(bucket - base_, BucketEntry{suffix_pos_, data_pos_, static_cast<uint32_t>(data_len)});
        suffix_pos_ += suffix_len;
        data_pos_ += data_len;
        counts_.n_kmers += n_kmers;
        counts_.n_buckets_written += 1;
    }
    void write_keys(uint64_t bucket, const uint64_t* keys, size_t n_pairs);
    void add_offsets(uint64_t bucket, const uint8_t* sblock, const uint8_t* dblock, size_t data_len, uint64_t n_kmers);
    void check_order(uint64_t bucket);
    [[noreturn]] void too_large(uint64_t bucket);
    void make_room(size_t suffix_bytes, size_t data_bytes);
    void drain();
    template <class Pairs>
    void stage_bucket(uint64_t bucket, const Pairs& pairs, size_t n_pairs);

    std::string dir_;
    IndexGeometry geometry_;
    uint64_t n_prefixes_;  // end of the buckets this writer takes (a part's range end)
    uint64_t base_ = 0;     // first bucket of a part, where its table slice starts
    bool part_ = false;
    WriteBehindFile suffixes_, data_;
    Staging sbuf_, dbuf_;
    BucketTableFile table_;
    uint64_t suffix_pos_ = 4, data_pos_ = 0;
    IndexCounts counts_;
    int64_t last_bucket_ = -1;
    BucketScratch scratch_;
    std::unique_ptr<CellListOffsetsBuilder> offsets_;
    std::vector<uint8_t> offset_scratch_;
};

// A previous index's header and manifest go first, so that a run that fails midway never leaves a
// directory that looks finished or a manifest that describes other files.
void remove_previous_header(const std::string& dir);

// Writes "pi.bin" (20 x n_prefixes zero bytes), a 4-byte "suffixes.bin", an empty "data.bin" and
// "meta.json" with no k-mers. l_suffix is recorded as given.
void write_empty_index(const std::string& dir, int kmer_size, int l_prefix, int l_suffix, uint64_t n_cells);

}  // namespace tesko
