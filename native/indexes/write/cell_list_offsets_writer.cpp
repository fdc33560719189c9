/*
 * Builds the sidecar "cell_list_offsets.bin", which records, for every step-th k-mer of each
 * bucket, its suffix and where its suffix delta, count and cell list lie. write_cell_list_offsets
 * reads a finished index through write_body in three passes over the buckets: sizes, then the
 * offset table, then the records. CellListOffsetsBuilder instead receives the records in ascending
 * bucket order and places them with pwrite at offsets fixed by n_prefixes. Both produce the same
 * layout: a header, n_prefixes + 1 cumulative 64-bit offsets, the records, and then the chunk
 * CRC-32Cs and a whole-file CRC-32C from append_checksums, which runs only on a closed file.
 */
#include "indexes/write/cell_list_offsets_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/checksum.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/host.hpp"
#include "indexes/format/bucket_codec.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

namespace {

// Interrupt checks fall on buckets 65535, 131071, and so on: the last bucket of each group of
// 65,536.
constexpr uint64_t kInterruptEvery = 65536;

// Suffix count of bucket p (0 when empty), its table entries checked.
uint32_t bucket_size(const PrefixIndex& index, uint64_t p) {
    const uint64_t so = index.suffix_offset(p);
    // A zero suffix offset or a zero data length marks an empty bucket, whose table entries are
    // not checked and which gets no record.
    if (so == 0 || index.data_length(p) == 0) return 0;
    index.check_bucket(p);
    // The first 4 bytes of a suffix block hold its k-mer count.
    return load_u32(index.suf_ptr() + so);
}

// The header needs the total k-mers and record bytes, and the table comes before the records. So
// the sizes are summed first, and every pass must agree on cell_list_record_bytes, or the table
// would not match the records.
void write_body(const PrefixIndex& index, OutFile& out, uint32_t step, Host& host) {
    const uint64_t n_prefixes = index.n_prefixes();
    uint64_t entry_bytes = 0, n_kmers = 0;
    for (uint64_t p = 0; p < n_prefixes; ++p) {
        const uint32_t n = bucket_size(index, p);
        n_kmers += n;
        entry_bytes += cell_list_record_bytes(n, index.data_length(p), step);
        if (p % kInterruptEvery == kInterruptEvery - 1) host.check_interrupt();
    }

    uint8_t header[kCellListOffsetsHeaderBytes] = {};
    const auto put64 = [&](size_t at, uint64_t v) { __builtin_memcpy(header + at, &v, 8); };
    store_u32(header, kCellListOffsetsMagic);
    store_u32(header + 4, kCellListOffsetsVersion);
    store_u32(header + 8, step);
    store_u32(header + 12, static_cast<uint32_t>(index.geometry().l_prefix));
    // The header's first file size is the bucket table's, at 20 bytes per bucket.
    put64(16, n_prefixes * 20);
    put64(24, index.suf_size());
    put64(32, index.dat_size());
    put64(40, n_kmers);
    put64(48, entry_bytes);
    store_u32(header + 56, kCellListChunkShift);
    out.write(header, sizeof header);

    // The offsets accumulate from 0, so entry p + 1 minus entry p is the length of bucket p's
    // record. A bucket with no record repeats the previous offset.
    uint64_t at = 0;
    out.write_value(at);
    for (uint64_t p = 0; p < n_prefixes; ++p) {
        at += cell_list_record_bytes(bucket_size(index, p), index.data_length(p), step);
        out.write_value(at);
    }

    std::vector<uint32_t> suffixes(1024), counts(1024);
    std::vector<uint64_t> cell_offsets(1024);
    std::vector<uint8_t> entries;
    const std::string& data_path = index.paths().data_path;
    for (uint64_t p = 0; p < n_prefixes; ++p) {
        if (p % kInterruptEvery == kInterruptEvery - 1) host.check_interrupt();
        // Empty buckets counted as zero bytes in both earlier passes, so skipping them here keeps
        // the records aligned with the table.
        if (bucket_size(index, p) == 0) continue;
        // Strict decode first: the walks of cell_list_record then stay within a block known to be sound.
        const int64_t n = index.decode_bucket_suffixes(p, suffixes, cell_offsets, counts);
        const uint32_t dl = index.data_length(p);
        const uint8_t* sblock = index.suf_ptr() + index.suffix_offset(p);
        const uint8_t* block = index.data_block_ptr(index.data_offset(p), dl);
        entries.resize(cell_list_record_bytes(static_cast<uint32_t>(n), dl, step));
        // A null block or a failed walk is reported as corruption of bucket p in the data file.
        if (!block || cell_list_record(sblock, block, dl, static_cast<uint64_t>(n), step, entries.data()) < 0)
            throw CorruptIndex::of(data_path, static_cast<int64_t>(p),
                                   "the data block of bucket " + std::to_string(p) +
                                   " does not hold the cell lists its counts promise (" + data_path + ")");
        out.write(entries.data(), entries.size());
    }
}

// Appends the chunk checksums and the trailer to the file holding header, table and entries.
void append_checksums(const std::string& path, uint64_t n_prefixes) {
    std::vector<uint32_t> crcs;
    uint32_t total;
    {
        // The mapping is scoped so that it is released before the file is reopened for appending.
        MappedFile map(path);
        const uint8_t* table = map.data() + kCellListOffsetsHeaderBytes;
        const uint8_t* entries = table + 8 * (n_prefixes + 1);
        // There is one CRC per 2^shift buckets, rounded up. With a shift of 16, 65,536 buckets
        // give one chunk and 65,537 give two.
        const uint64_t n_chunks = ((n_prefixes - 1) >> kCellListChunkShift) + 1;
        crcs.resize(n_chunks);
        for (uint64_t c = 0; c < n_chunks; ++c)
            crcs[c] = cell_list_chunk_crc(table, entries, n_prefixes, kCellListChunkShift, c);
        Crc32c crc;
        // The total covers header, table and records, then the chunk CRCs, in the order they sit
        // in the finished file.
        crc.update(map.data(), map.size());
        crc.update(crcs.data(), 4 * crcs.size());
        total = crc.value();
    }
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) throw_errno(errno, "Cannot write", path);
    const bool ok = std::fwrite(crcs.data(), 4, crcs.size(), f) == crcs.size() && std::fwrite(&total, 4, 1, f) == 1;
    // errno is saved before fclose can overwrite it, so a failed fwrite reports its own error.
    const int err = errno;
    if (std::fclose(f) != 0 || !ok) throw_errno(ok ? errno : err, "Cannot write", path);
}

}  // namespace

int64_t cell_list_record(const uint8_t* sblock, const uint8_t* dblock, uint32_t dl, uint64_t n, uint32_t step,
                         uint8_t* out) {
    const uint64_t m = cell_list_entry_count(static_cast<uint32_t>(n), step);
    // ws is chosen from the k-mer count n, and wd from the data length dl.
    const uint32_t ws = suffix_entry_width(static_cast<uint32_t>(n)), wd = cell_list_entry_width(dl);
    // The fields in their order: first count offset, m suffixes, m suffix offsets, m count offsets,
    // m cell-list offsets.
    uint8_t* suffix_out = out + ws;
    // With m sampled k-mers, the record takes ws + 4m + ws·m + ws·m + wd·m bytes, which is list_at
    // - out at the end. For example, ws 2, wd 3 and m 2 give 2 + 8 + 4 + 4 + 6 = 24.
    uint8_t* suffix_at = suffix_out + 4 * m;
    uint8_t* count_at = suffix_at + ws * m;
    uint8_t* list_at = count_at + ws * m;
    const auto put = [](uint8_t*& o, uint64_t v, uint32_t width) {
        uint8_t e[4];
        store_u32(e, static_cast<uint32_t>(v));  // offsets within a block, so they fit the width
        std::memcpy(o, e, width);
        o += width;
    };
    // The deltas start at byte 8, after the count and the first suffix.
    const uint8_t* q = sblock + 8;
    uint32_t s = load_u32(sblock + 4);
    uint64_t sampled = step;
    // Sampling starts at j = step, so suffix 0 is never sampled. With n 10 and step 4, j 4 and 8
    // store their running suffix and the offset just past their delta.
    for (uint64_t j = 1; j < n; ++j) {
        uint32_t d;
        read_varint_unchecked(q, d);
        s += d;
        if (j == sampled) {
            put(suffix_out, s, 4);
            put(suffix_at, static_cast<uint64_t>(q - sblock), ws);  // where the next delta starts
            sampled += step;
        }
    }
    // After the last delta, q points at the first count, whose offset leads the record. Nothing is
    // written when no k-mer is sampled.
    if (m != 0) {
        uint8_t* first = out;
        put(first, static_cast<uint64_t>(q - sblock), ws);
    }
    // pos is the offset of k-mer j's cell list within the data block.
    uint64_t pos = 0;
    sampled = step;
    for (uint64_t j = 0; j < n; ++j) {
        if (j == sampled) {
            put(count_at, static_cast<uint64_t>(q - sblock), ws);
            put(list_at, pos, wd);
            sampled += step;
        }
        uint32_t c;
        read_varint_unchecked(q, c);
        // Most k-mers of a large run are in one cell: a list of one cell is its 4 bytes.
        if (c == 1 && dl - pos >= 4) [[likely]] {
            pos += 4;
            continue;
        }
        bool broken = false;
        const uint64_t len = cell_list_bytes(dblock + pos, dl - pos, c, &broken);
        if (broken || len == 0 || len > dl - pos) return -1;
        pos += len;
    }
    return m == 0 ? 0 : list_at - out;
}

CellListOffsetsBuilder::CellListOffsetsBuilder(const std::string& path, uint32_t step, int l_prefix,
                                               uint64_t n_prefixes)
    : path_(path), step_(step), l_prefix_(l_prefix), n_prefixes_(n_prefixes), table_(new uint64_t[kTableChunk]),
      entries_(new uint8_t[kEntryBuffer]) {
    if (step == 0 || step > kMaxCellListStep)
        throw ValueError("step must be between 1 and " + std::to_string(kMaxCellListStep) + ", got " +
                         std::to_string(step));
    checked_path(path);
    // O_TRUNC discards any earlier file at the path.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno(errno, "Cannot open file for writing", path);
}

CellListOffsetsBuilder::~CellListOffsetsBuilder() {
    if (fd_ >= 0) ::close(fd_);
    // An unfinished file lacks its header and checksums, so it is removed.
    if (!finished_) std::remove(path_.c_str());
}

void CellListOffsetsBuilder::pwrite_all(const void* data, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        // An interrupted write is retried. A zero-byte write is reported as EIO rather than
        // looping.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw_errno(w < 0 ? errno : EIO, "Write failed", path_);
        p += w;
        size -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
}

// The table chunks before the one of next_bucket are complete: the entries not yet set in them
// (buckets after the last one added) hold the current end.
void CellListOffsetsBuilder::flush_table(uint64_t next_bucket) {
    // Writes each 65,536-entry chunk lying wholly below next_bucket, filling unset entries with
    // at_ so that skipped buckets get empty records. From finish with n_prefixes 65,536, chunk 0
    // goes out whole, then a second chunk holding only the final entry.
    while (next_bucket >= table_base_ + kTableChunk) {
        // The table has n_prefixes + 1 entries, so the last chunk may be short.
        const uint64_t end = std::min(kTableChunk, n_prefixes_ + 1 - table_base_);
        std::fill(table_.get() + table_fill_, table_.get() + end, at_);
        pwrite_all(table_.get(), 8 * end, kCellListOffsetsHeaderBytes + 8 * table_base_);
        table_base_ += kTableChunk;
        table_fill_ = 0;
    }
}

void CellListOffsetsBuilder::add_entries(const uint8_t* entries, uint64_t bytes) {
    // Flushing first keeps the records in file order, whether the next one is buffered or, when
    // larger than the buffer, written directly after the flushed bytes.
    if (entries_fill_ + bytes > kEntryBuffer) flush_entries();
    if (bytes > kEntryBuffer) {
        pwrite_all(entries, bytes, kCellListOffsetsHeaderBytes + 8 * (n_prefixes_ + 1) + entries_written_);
        entries_written_ += bytes;
        return;
    }
    std::memcpy(entries_.get() + entries_fill_, entries, bytes);
    entries_fill_ += bytes;
}

void CellListOffsetsBuilder::flush_entries() {
    pwrite_all(entries_.get(), entries_fill_, kCellListOffsetsHeaderBytes + 8 * (n_prefixes_ + 1) + entries_written_);
    entries_written_ += entries_fill_;
    entries_fill_ = 0;
}

uint64_t CellListOffsetsBuilder::finish(const IndexFileSizes& sizes) {
    // Entries and table go first, since the header needs the final at_ and n_kmers_.
    flush_entries();
    flush_table(n_prefixes_ + kTableChunk);  // every chunk, the last entry (n_prefixes) included
    uint8_t header[kCellListOffsetsHeaderBytes] = {};
    const auto put64 = [&](size_t at, uint64_t v) { __builtin_memcpy(header + at, &v, 8); };
    store_u32(header, kCellListOffsetsMagic);
    store_u32(header + 4, kCellListOffsetsVersion);
    store_u32(header + 8, step_);
    store_u32(header + 12, static_cast<uint32_t>(l_prefix_));
    put64(16, sizes.pi);
    put64(24, sizes.suffixes);
    put64(32, sizes.data);
    put64(40, n_kmers_);
    put64(48, at_);
    store_u32(header + 56, kCellListChunkShift);
    pwrite_all(header, sizeof header, 0);
    // The descriptor is closed, with its error checked, before append_checksums maps the file. fd_
    // is set to -1 so that the destructor does not close it again.
    if (::close(std::exchange(fd_, -1)) != 0) throw_errno(errno, "Close failed", path_);
    append_checksums(path_, n_prefixes_);
    // This is set only after the checksums, so any earlier throw leaves the file for the
    // destructor to remove.
    finished_ = true;
    return file_size(path_);
}

uint64_t write_cell_list_offsets(const PrefixIndex& index, const std::string& path, uint32_t step, Host& host) {
    if (step == 0 || step > kMaxCellListStep)
        throw ValueError("step must be between 1 and " + std::to_string(kMaxCellListStep) + ", got " +
                         std::to_string(step));
    const PrefixIndex::Pin pin(index);
    // The pin keeps the index open for the whole write.
    if (!pin.ok() || !index.has_table()) throw RuntimeError("Not open");
    try {
        {
            OutFile out(path);
            write_body(index, out, step, host);
            out.close();
        }
        append_checksums(path, index.n_prefixes());
        return file_size(path);
    } catch (...) {
        // Any failure removes the partial file before rethrowing.
        std::remove(path.c_str());
        throw;
    }
}

}  // namespace tesko
