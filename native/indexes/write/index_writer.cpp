/*
 * Writes an index's suffix, data and bucket-table files from buckets given in strictly ascending
 * order, either for the whole index or for one prefix range as a part. Each bucket's sorted
 * (suffix, cell) pairs are encoded into two staging buffers, committed, and drained into
 * write-behind streams that keep CRC32C checksums. Runs encoded elsewhere can be appended with
 * append_encoded instead. BucketTableFile holds one chunk of table entries at a time and pwrites
 * it into a file already sized to its full length, checksumming the zero gaps it skips. Cell list
 * offsets must be asked for before the first bucket, and finish or finish_part writes the header
 * or summary file last.
 */
#include "indexes/write/index_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <limits>

#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

namespace {

// noinline and cold keep this message building out of the encoding loop. A reserved cell is
// reported before any order fault, because the caller passes whichever pair failed either check.
[[noreturn]] __attribute__((noinline, cold)) void bad_bucket_pair(uint64_t bucket, const SuffixCell& x) {
    if (x.cell == kNoCell)
        throw ValueError("bucket " + std::to_string(bucket) +
                         " holds the reserved cell identifier 4294967295 (0xFFFFFFFF), which cannot be stored");
    throw ValueError("bucket " + std::to_string(bucket) + " is not sorted by suffix, then cell");
}

}  // namespace

namespace {

// Pair access for the two input layouts the writer takes.
struct StructPairs {
    // Points at n_pairs SuffixCell records owned by the caller.
    const SuffixCell* p;
    uint32_t suffix(size_t i) const { return p[i].suffix; }
    uint32_t cell(size_t i) const { return p[i].cell; }
};
// Packed 64-bit keys with the suffix in the high 32 bits and the cell in the low 32. For example,
// 0x0000000500000003 is suffix 5 and cell 3.
struct KeyPairs {
    const uint64_t* p;
    uint32_t suffix(size_t i) const { return static_cast<uint32_t>(p[i] >> 32); }
    uint32_t cell(size_t i) const { return static_cast<uint32_t>(p[i]); }
};

// Byte lengths of the suffix and data blocks, and n_kmers, which counts distinct suffixes rather
// than pairs.
struct EncodedBucket {
    size_t suffix_len, data_len, n_kmers;
};

// One walk encodes both blocks: suffix deltas and cell lists go straight into their blocks, the
// counts wait in `counts` because they follow all deltas. Nothing is written to any stream here,
// so a bucket that cannot be stored leaves the streams and the table untouched.
// Bounds (n_pairs >= 1): counts n_pairs entries, sblock 10 n + 8 bytes, dblock 9 n bytes.
template <class Pairs>
inline EncodedBucket encode_bucket(uint64_t bucket, const Pairs& pairs, size_t n_pairs, uint32_t* counts,
                                   uint8_t* const sblock, uint8_t* const dblock) {
    // The first pair is checked alone because the loop only checks pairs from index 1 on. It is
    // stored in full: its suffix raw at sblock + 4 and its cell raw at the start of the data
    // block.
    uint32_t prev_s = pairs.suffix(0);
    uint32_t prev_c = pairs.cell(0);
    if (prev_c == kNoCell) bad_bucket_pair(bucket, SuffixCell{prev_s, prev_c});
    store_u32(sblock + 4, prev_s);
    uint8_t* sp = sblock + 8;
    uint8_t* dp = dblock;
    store_u32(dp, prev_c);
    dp += 4;
    size_t n = 0;
    // run counts the distinct cells of the current suffix. A pair equal to the one before falls
    // through both branches, so duplicates are dropped without an error.
    uint32_t run = 1;
    for (size_t i = 1; i < n_pairs; ++i) {
        const uint32_t suf = pairs.suffix(i);
        const uint32_t cell = pairs.cell(i);
        // A new suffix may start at any cell, so only its own cell is checked for the reserved
        // value. Its cell is then written raw, as 4 bytes, not as a delta.
        if (suf != prev_s) {
            if (suf < prev_s || cell == kNoCell) [[unlikely]]
                bad_bucket_pair(bucket, SuffixCell{suf, cell});
            // A trace for pairs (5,3), (5,7), (5,7), (9,2): the counts become 2 then 1, the suffix
            // deltas hold 4, and the data block holds 3, delta 4, then raw 2.
            counts[n++] = run;
            sp += write_varint(sp, suf - prev_s);
            store_u32(dp, cell);
            dp += 4;
            run = 1;
        } else if (cell != prev_c) {
            if (cell < prev_c || cell == kNoCell) [[unlikely]]
                bad_bucket_pair(bucket, SuffixCell{suf, cell});
            // Within one suffix, each later distinct cell is stored as a varint delta from the
            // cell before it.
            dp += write_varint(dp, cell - prev_c);
            ++run;
        }
        prev_s = suf;
        prev_c = cell;
    }
    counts[n++] = run;
    // n never exceeds n_pairs, so counts, which was reserved for n_pairs entries, cannot overflow.
    // This check only guards the 32-bit header field.
    if (n > std::numeric_limits<uint32_t>::max()) [[unlikely]]
        throw ValueError("bucket " + std::to_string(bucket) + " holds more than 2^32 - 1 k-mers");
    // All counts follow all suffix deltas in the block. That is why they wait in counts until the
    // walk ends.
    for (size_t i = 0; i < n; ++i) sp += write_varint(sp, counts[i]);
    // The distinct-suffix count is only known now, so the header's first 4 bytes are filled last.
    store_u32(sblock, static_cast<uint32_t>(n));
    const size_t dl = static_cast<size_t>(dp - dblock);
    if (dl > std::numeric_limits<uint32_t>::max()) [[unlikely]]
        throw ValueError("data block of bucket " + std::to_string(bucket) + " exceeds 4 GiB");
    return {static_cast<size_t>(sp - sblock), dl, n};
}

}  // namespace

// Reopening closes any earlier descriptor and resets all chunk and checksum state. The file holds
// three arrays back to back: suffix offsets (8 bytes per bucket), data offsets (8) and data
// lengths (4).
void BucketTableFile::open(const std::string& path, uint64_t n_prefixes) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    path_ = path;
    n_prefixes_ = n_prefixes;
    chunk_base_ = 0;
    dirty_ = false;
    // The value-initialised buffers start at zero, so a bucket never set in a chunk is written as
    // a zero entry.
    suf_off_.reset(new uint64_t[kChunk]());
    dat_off_.reset(new uint64_t[kChunk]());
    dat_len_.reset(new uint32_t[kChunk]());
    checked_path(path);
    for (int a = 0; a < 3; ++a) {
        array_crc_[a] = Crc32c();
        array_done_[a] = 0;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno(errno, "Cannot open file for writing", path);
    // Presizing the file to 20 bytes per bucket lets unset chunks stay zero without being written,
    // and lets every chunk be written at its final position.
    if (::ftruncate(fd_, static_cast<off_t>(20 * n_prefixes)) != 0) {
        const int err = errno;
        ::close(std::exchange(fd_, -1));
        throw_errno(err, "Write failed", path);
    }
}

BucketTableFile::~BucketTableFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Writes the whole range even when pwrite writes only part of it, and retries on EINTR. A write of
// zero bytes is reported as EIO. On failure the descriptor is closed before throwing, so a later
// close() does nothing.
void BucketTableFile::pwrite_all(const void* data, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int err = w < 0 ? errno : EIO;
            ::close(std::exchange(fd_, -1));
            throw_errno(err, "Write failed", path_);
        }
        p += w;
        size -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
}

void BucketTableFile::flush_chunk() {
    if (!dirty_) return;
    // The last chunk may be shorter than kChunk when n_prefixes is not a multiple of it.
    const uint64_t n = std::min(kChunk, n_prefixes_ - chunk_base_);
    pwrite_all(suf_off_.get(), n * 8, 8 * chunk_base_);
    pwrite_all(dat_off_.get(), n * 8, 8 * n_prefixes_ + 8 * chunk_base_);
    pwrite_all(dat_len_.get(), n * 4, 16 * n_prefixes_ + 4 * chunk_base_);
    const void* arrays[3] = {suf_off_.get(), dat_off_.get(), dat_len_.get()};
    const uint64_t width[3] = {8, 8, 4};
    for (int a = 0; a < 3; ++a) {
        // Each array's checksum is fed the zero bytes of any chunks skipped since the last flush,
        // then this chunk. This needs chunks to be flushed in ascending order; otherwise the zero
        // count would go negative.
        array_crc_[a].update_zeros(width[a] * chunk_base_ - array_done_[a]);
        array_crc_[a].update(arrays[a], n * width[a]);
        array_done_[a] = width[a] * (chunk_base_ + n);
    }
    // The buffers are cleared so that the next chunk starts from all-zero entries.
    std::fill_n(suf_off_.get(), n, uint64_t{0});
    std::fill_n(dat_off_.get(), n, uint64_t{0});
    std::fill_n(dat_len_.get(), n, uint32_t{0});
    dirty_ = false;
}

void BucketTableFile::next_chunk(uint64_t bucket) {
    flush_chunk();
    // chunk_base_ is bucket rounded down to a multiple of kChunk. The caller must use this before
    // setting entries of a new chunk.
    chunk_base_ = bucket - bucket % kChunk;
}

void BucketTableFile::close() {
    if (fd_ < 0) return;
    flush_chunk();
    const uint64_t width[3] = {8, 8, 4};
    uint32_t crc = 0;
    for (int a = 0; a < 3; ++a) {
        // Trailing zeros up to each array's end are added. The three array checksums are then
        // combined in file order, each combine taking the byte length of the array appended, so
        // the result equals one CRC32C over the whole file.
        array_crc_[a].update_zeros(width[a] * n_prefixes_ - array_done_[a]);
        array_done_[a] = width[a] * n_prefixes_;
        const uint32_t c = array_crc_[a].value();
        crc = a == 0 ? c : Crc32c::combine(crc, c, width[a] * n_prefixes_);
    }
    crc_ = crc;
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno(errno, "Close failed", path_);
}

// Until finish writes new ones, the directory holds no meta or checksum file, so a write that
// stops midway leaves no old header beside new data.
void remove_previous_header(const std::string& dir) {
    for (const char* name : {kMetaFile, kChecksumFile}) {
        const std::string path = path_join(dir, name);
        if (path_exists(path) && std::remove(path.c_str()) != 0) throw OSError("Cannot remove the previous " + path);
    }
}

// Produces JSON with one object per file, holding its size and its checksum as 8 lowercase hex
// digits. File names are inserted as given.
std::string checksum_manifest_text(const std::vector<ChecksumEntry>& entries) {
    std::string files;
    for (const ChecksumEntry& e : entries) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", e.crc32c);
        if (!files.empty()) files += ",\n";
        files += "    \"" + e.file + "\": {\n      \"size\": " + std::to_string(e.size) + ",\n      \"crc32c\": \"" + hex +
                 "\"\n    }";
    }
    return "{\n  \"algorithm\": \"crc32c\",\n  \"files\": {\n" + files + "\n  }\n}";
}

// FileNotFoundError from either stream is rethrown as OSError carrying open_error.
IndexWriter::IndexWriter(const std::string& dir, const IndexGeometry& geometry, const std::string& open_error)
    : dir_(dir), geometry_(geometry), n_prefixes_(geometry.n_prefixes()) {
    remove_previous_header(dir);
    try {
        suffixes_ = WriteBehindFile(path_join(dir, kSuffixFile), open_error);
        data_ = WriteBehindFile(path_join(dir, kDataFile), open_error);
    } catch (const FileNotFoundError&) {
        throw OSError(open_error);
    }
    suffixes_.track_checksum();
    data_.track_checksum();
    // A whole index's suffix file begins with a 4-byte zero, which a part's file leaves out.
    const uint32_t zero = 0;
    suffixes_.write_value(zero);
    table_.open(path_join(dir, kPiFile), geometry.n_prefixes());
}

// n_prefixes_ holds the range's upper end hi and base_ its lower end lo, so table and offset
// indices are bucket - base_.
IndexWriter::IndexWriter(const std::string& dir, const IndexGeometry& geometry, PrefixRange range)
    : dir_(dir), geometry_(geometry), n_prefixes_(range.hi), base_(range.lo), part_(true) {
    if (range.lo > range.hi || range.hi > geometry.n_prefixes())
        throw ValueError("prefix range [" + std::to_string(range.lo) + ", " + std::to_string(range.hi) +
                         ") is not within the index's " + std::to_string(geometry.n_prefixes()) + " prefixes");
    make_dirs(dir);
    // The summary goes first: a part folder without it is never taken for a finished part.
    const std::string summary = path_join(dir, kPartFile);
    if (path_exists(summary) && std::remove(summary.c_str()) != 0) throw OSError("Cannot remove " + summary);
    const std::string slice = path_join(dir, kCellListOffsetsPartFile);
    if (path_exists(slice) && std::remove(slice.c_str()) != 0) throw OSError("Cannot remove " + slice);
    suffixes_ = WriteBehindFile(path_join(dir, kSuffixFile), "Cannot open " + path_join(dir, kSuffixFile));
    data_ = WriteBehindFile(path_join(dir, kDataFile), "Cannot open " + path_join(dir, kDataFile));
    suffixes_.track_checksum();
    data_.track_checksum();
    // Part table offsets count from the part's own files, which have no 4-byte start.
    suffix_pos_ = 0;
    // Starting at lo - 1 makes the ascending check accept lo as the first bucket.
    last_bucket_ = static_cast<int64_t>(range.lo) - 1;
    // The part's table has hi - lo entries.
    table_.open(path_join(dir, kPiFile), range.hi - range.lo);
}

void IndexWriter::check_order(uint64_t bucket) {
    // The second clause only fires for a part: it catches buckets between the part's hi and the
    // index's end. Buckets past the index's end get the message below.
    if (bucket < base_ || (bucket >= n_prefixes_ && bucket < geometry_.n_prefixes()))
        throw ValueError("bucket " + std::to_string(bucket) + " is outside the part's range [" + std::to_string(base_) + ", " +
                         std::to_string(n_prefixes_) + ")");
    if (bucket >= geometry_.n_prefixes())
        throw ValueError("bucket " + std::to_string(bucket) + " is beyond the index's " +
                         std::to_string(geometry_.n_prefixes()) + " prefixes");
    // Equal buckets are refused too, so each bucket is written at most once.
    if (static_cast<int64_t>(bucket) <= last_bucket_)
        throw ValueError("buckets must be written in strictly ascending order (bucket " +
                         std::to_string(bucket) + " after " + std::to_string(last_bucket_) + ")");
}

void IndexWriter::too_large(uint64_t bucket) {
    throw ValueError("bucket " + std::to_string(bucket) + " holds more than 2^32 - 1 k-mers or a data block over 4 GiB");
}

namespace {
constexpr size_t kStagingBytes = size_t{4} << 20;

// Any earlier contents are copied into the new buffer, which holds at least 4 MiB. make_room calls
// this only after draining, with size 0, so nothing is copied there.
void grow_staging(std::unique_ptr<uint8_t[]>& data, size_t& capacity, size_t size, size_t need) {
    const size_t cap = std::max(need, kStagingBytes);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = cap;
}
}  // namespace

void IndexWriter::drain() {
    suffixes_.write(sbuf_.data.get(), sbuf_.size);
    sbuf_.size = 0;
    data_.write(dbuf_.data.get(), dbuf_.size);
    dbuf_.size = 0;
}

void IndexWriter::make_room(size_t suffix_bytes, size_t data_bytes) {
    // If either buffer lacks room, both are drained, so the two streams always receive staged
    // blocks together and in bucket order.
    if (sbuf_.capacity - sbuf_.size >= suffix_bytes && dbuf_.capacity - dbuf_.size >= data_bytes) return;
    drain();
    if (sbuf_.capacity < suffix_bytes) grow_staging(sbuf_.data, sbuf_.capacity, 0, suffix_bytes);
    if (dbuf_.capacity < data_bytes) grow_staging(dbuf_.data, dbuf_.capacity, 0, data_bytes);
}

template <class Pairs>
void IndexWriter::stage_bucket(uint64_t bucket, const Pairs& pairs, size_t n_pairs) {
    last_bucket_ = static_cast<int64_t>(bucket);
    // These are encode_bucket's worst-case bounds, so the encoder never checks for space.
    make_room(10 * n_pairs + 8, 9 * n_pairs);
    uint32_t* counts = scratch_.counts.reserve(n_pairs);
    // The blocks are encoded in place at the end of what is already staged.
    uint8_t* const sblock = sbuf_.data.get() + sbuf_.size;
    uint8_t* const dblock = dbuf_.data.get() + dbuf_.size;
    const EncodedBucket e = encode_bucket(bucket, pairs, n_pairs, counts, sblock, dblock);
    // Committed only now: a refused bucket leaves no trace.
    commit_staged(bucket, e.suffix_len, e.data_len, e.n_kmers);
}

void IndexWriter::write_cell_list_offsets(uint32_t step) {
    // Asking after a bucket was written or appended is refused, since the builder must see every
    // bucket from the first.
    if (counts_.n_buckets_written != 0 || last_bucket_ >= static_cast<int64_t>(base_))
        throw ValueError("cell list offsets must be asked for before the first bucket");
    if (part_) {
        // The part's slice, buckets counted from its first; the join puts the slices together. An
        // empty range has no slice to give.
        if (n_prefixes_ == base_) return;
        offsets_ = std::make_unique<CellListOffsetsBuilder>(path_join(dir_, kCellListOffsetsPartFile), step,
                                                            geometry_.l_prefix, n_prefixes_ - base_);
        return;
    }
    // A whole index's builder covers every prefix of the geometry.
    offsets_ = std::make_unique<CellListOffsetsBuilder>(path_join(dir_, kCellListOffsetsFile), step,
                                                        geometry_.l_prefix, geometry_.n_prefixes());
    suffixes_.write_behind();
    data_.write_behind();
}

// Called before the bucket is committed, so a bucket whose offsets cannot be recorded (its blocks
// were refused) leaves no trace either.
void IndexWriter::add_offsets(uint64_t bucket, const uint8_t* sblock, const uint8_t* dblock, size_t data_len,
                              uint64_t n_kmers) {
    const uint32_t step = offsets_->step();
    // A bucket with at most step k-mers gets no record bytes, only its count.
    if (n_kmers <= step) {
        offsets_->add(bucket - base_, n_kmers, nullptr, 0);
        return;
    }
    const uint32_t dl = static_cast<uint32_t>(data_len);
    offset_scratch_.resize(cell_list_record_bytes(static_cast<uint32_t>(n_kmers), dl, step));
    // The record is rebuilt from the just-encoded blocks. A negative result means the blocks did
    // not decode as encoded.
    if (cell_list_record(sblock, dblock, dl, n_kmers, step, offset_scratch_.data()) < 0)
        throw RuntimeError("bucket " + std::to_string(bucket) + " was encoded inconsistently");
    offsets_->add(bucket - base_, n_kmers, offset_scratch_.data(), offset_scratch_.size());
}

void IndexWriter::append_encoded(const EncodedRun& run) {
    const std::vector<EncodedRun::Entry>& entries = run.entries();
    if (entries.empty()) return;
    // An oversized bucket refuses the whole run before anything is written.
    if (run.oversized() != EncodedRun::kNone) too_large(run.oversized());
    // Ascending within the run was the encoder's to keep; the run must start after what is written.
    for (const EncodedRun::Entry& e : entries) {
        // check_order runs only for an entry that looks out of order, and it always throws there.
        // An in-order entry just advances last_bucket_.
        if (static_cast<int64_t>(e.bucket) <= last_bucket_ || e.bucket >= n_prefixes_) check_order(e.bucket);
        last_bucket_ = static_cast<int64_t>(e.bucket);
    }
    // Staged single buckets come before the run in both streams, which keeps bucket order in the
    // files.
    drain();
    suffixes_.write(run.suffix_bytes().data(), run.suffix_bytes().size());
    data_.write(run.data_bytes().data(), run.data_bytes().size());
    if (run.cell_list_step() != cell_list_step())
        throw RuntimeError("buckets encoded with other cell list offsets than the index records");
    // Run-relative offsets are shifted by the bytes already written. For example, suffix_pos_ 1000
    // and suf_off 24 give 1024.
    for (const EncodedRun::Entry& e : entries)
        table_.set(e.bucket - base_, BucketEntry{suffix_pos_ + e.suf_off, data_pos_ + e.dat_off, e.dat_len});
    if (offsets_)
        for (const EncodedRun::Entry& e : entries)
            offsets_->add(e.bucket - base_, e.n_kmers, run.offset_bytes().data() + e.offsets_off, e.offsets_len);
    suffix_pos_ += run.suffix_bytes().size();
    data_pos_ += run.data_bytes().size();
    counts_.n_kmers += run.n_kmers();
    counts_.n_buckets_written += entries.size();
}

void IndexWriter::write_bucket(uint64_t bucket, const SuffixCell* pairs, size_t n_pairs) {
    check_order(bucket);
    // An empty bucket must still be in order, but it writes nothing, leaves its table entry zero
    // and does not advance last_bucket_.
    if (n_pairs == 0) return;
    stage_bucket(bucket, StructPairs{pairs}, n_pairs);
}

void IndexWriter::write_keys(uint64_t bucket, const uint64_t* keys, size_t n_pairs) {
    check_order(bucket);
    if (n_pairs == 0) return;
    stage_bucket(bucket, KeyPairs{keys}, n_pairs);
}

IndexCounts IndexWriter::finish(uint64_t n_cells) {
    counts_.n_cells = n_cells;
    return finish([this](const IndexCounts& c) { return meta_json_text(geometry_, c); });
}

// The order matters: the streams and table are closed first so their sizes and checksums are
// final, the offsets and checksum files come next, and meta is written last.
IndexCounts IndexWriter::finish(const std::function<std::string(const IndexCounts&)>& meta_text) {
    drain();
    suffixes_.close();
    data_.close();
    table_.close();
    // The offsets builder is given the table's size and the byte counts of the two block files.
    if (offsets_) offsets_->finish({table_.size(), suffixes_.bytes_written(), data_.bytes_written()});
    write_text_file(path_join(dir_, kChecksumFile),
                    checksum_manifest_text({{kPiFile, table_.size(), table_.checksum()},
                                            {kSuffixFile, suffixes_.bytes_written(), suffixes_.checksum()},
                                            {kDataFile, data_.bytes_written(), data_.checksum()}}));
    write_text_file(path_join(dir_, kMetaFile), meta_text(counts_));
    return counts_;
}

PartSummary IndexWriter::finish_part() {
    drain();
    suffixes_.close();
    data_.close();
    table_.close();
    PartSummary p;
    p.kmer_size = geometry_.kmer_size;
    p.l_prefix = geometry_.l_prefix;
    p.lo = base_;
    p.hi = n_prefixes_;
    p.n_kmers = counts_.n_kmers;
    p.n_buckets = counts_.n_buckets_written;
    p.suffix_bytes = suffixes_.bytes_written();
    p.suffix_crc = suffixes_.checksum();
    p.data_bytes = data_.bytes_written();
    p.data_crc = data_.checksum();
    p.pi_crc = table_.checksum();
    if (offsets_) offsets_->finish({table_.size(), p.suffix_bytes, p.data_bytes});
    // part.txt is written last: read_part_summary takes its absence to mean the part was never
    // finished.
    write_text_file(path_join(dir_, kPartFile), part_summary_text(p));
    return p;
}

// Writes an index with no buckets directly: an all-zero table of pi_bytes, a suffix file holding
// only the 4-byte zero start, and an empty data file.
void write_empty_index(const std::string& dir, int kmer_size, int l_prefix, int l_suffix, uint64_t n_cells) {
    // l_suffix is recorded as given, but never one the reader would refuse.
    check_geometry(kmer_size, l_prefix, l_suffix, false);
    IndexGeometry g{kmer_size, l_prefix, l_suffix};
    const std::string meta = path_join(dir, kMetaFile);
    remove_previous_header(dir);
    std::vector<ChecksumEntry> sums;
    {
        OutFile pi(path_join(dir, kPiFile));
        pi.track_checksum();
        // Zeros are written in 1 MiB pieces, so memory stays fixed however large the table is.
        std::vector<uint8_t> zeros(1 << 20, 0);
        uint64_t left = g.pi_bytes();
        while (left) {
            size_t k = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
            pi.write(zeros.data(), k);
            left -= k;
        }
        pi.close();
        sums.push_back({kPiFile, pi.bytes_written(), pi.checksum()});
    }
    {
        OutFile suf(path_join(dir, kSuffixFile));
        suf.track_checksum();
        const uint32_t zero = 0;
        suf.write_value(zero);
        suf.close();
        sums.push_back({kSuffixFile, suf.bytes_written(), suf.checksum()});
    }
    // An empty file's CRC32C is 0, so the data file's entry needs no computed checksum.
    OutFile(path_join(dir, kDataFile)).close();
    sums.push_back({kDataFile, 0, 0});
    IndexCounts c;
    c.n_cells = n_cells;
    write_text_file(path_join(dir, kChecksumFile), checksum_manifest_text(sums));
    write_text_file(meta, meta_json_text(g, c));
}

}  // namespace tesko
