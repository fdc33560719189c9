#include "indexes/write/kway_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cstring>
#include <memory>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"
#include "common/thread_team.hpp"
#include "indexes/write/index_parts.hpp"
#include "indexes/write/index_writer.hpp"
#include "indexes/write/chunk_file.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

namespace {

// Owns a file descriptor, so that a reader whose constructor throws still closes its file.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Sequential reader of one chunk with its own buffer; holds the current record.
class ChunkReader {
public:
    ChunkReader(std::string path, size_t buffer_bytes) : path_(std::move(path)) {
        checked_path(path_);
        file_.fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_.fd < 0) throw OSError("Cannot open " + path_);
        struct stat st;
        if (::fstat(file_.fd, &st) != 0) throw OSError("Cannot open " + path_);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size < kChunkHeaderBytes)
            throw ValueError("Chunk " + path_ + " is " + std::to_string(size) +
                             " bytes long, shorter than its 8-byte header");
        uint8_t header[kChunkHeaderBytes];
        if (!read_exact(header, sizeof header)) throw OSError("Cannot read the header of chunk " + path_);
        std::memcpy(&total_, header, sizeof total_);
        // Checked without overflow: a huge count must not wrap around to the actual size.
        const uint64_t body = size - kChunkHeaderBytes;
        if (body % kChunkRecordBytes != 0 || body / kChunkRecordBytes != total_)
            throw ValueError("Chunk " + path_ + " holds " + std::to_string(size) + " bytes, but its header announces " +
                             std::to_string(total_) + " records (" +
                             (total_ <= (UINT64_MAX - kChunkHeaderBytes) / kChunkRecordBytes
                                  ? std::to_string(chunk_file_bytes(total_)) + " bytes"
                                  : std::string("more than the file")) +
                             ")");
        remaining_ = total_;
        end_record_ = total_;
        buffer_.reset(new uint8_t[std::max<size_t>(buffer_bytes / kChunkRecordBytes, 1) * kChunkRecordBytes]);
        capacity_ = std::max<size_t>(buffer_bytes / kChunkRecordBytes, 1) * kChunkRecordBytes;
    }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    uint64_t total() const { return total_; }
    const std::string& path() const { return path_; }

    // The k-mer of record `record`, read from the file.
    uint64_t kmer_at(uint64_t record) const {
        uint64_t k;
        pread_exact(reinterpret_cast<uint8_t*>(&k), sizeof k, kChunkHeaderBytes + record * kChunkRecordBytes);
        return k;
    }

    // Asks the system to start reading record `record` in the background: a chunk written behind
    // is no longer cached, and reads issued one after another each wait for the device.
    void will_need(uint64_t record) const {
        ::posix_fadvise(file_.fd, static_cast<off_t>(kChunkHeaderBytes + record * kChunkRecordBytes),
                        static_cast<off_t>(kChunkRecordBytes), POSIX_FADV_WILLNEED);
    }

    // Index of the first record whose k-mer is at least `kmer` (total() when none), found by
    // bisection on the file; a chunk out of pair order gives some index, and its ranges are then
    // refused by restrict() or by the order checks.
    uint64_t lower_bound(uint64_t kmer) const {
        uint64_t lo = 0, hi = total_;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (kmer_at(mid) < kmer) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    // Reads only records [begin, end) from now on (before the first advance()). The record before
    // begin is taken as the previous one, so that the order checks of consecutive ranges together
    // check every pair of neighbours, as one reader of the whole chunk does.
    void restrict(uint64_t begin, uint64_t end) {
        if (begin > end || end > total_)
            throw ValueError("Chunk " + path_ + " is not in pair order: its records " + std::to_string(begin) +
                             " and " + std::to_string(end) + " bound a prefix range in the wrong order");
        if (begin > 0) {
            uint8_t rec[kChunkRecordBytes];
            pread_exact(rec, sizeof rec, kChunkHeaderBytes + (begin - 1) * kChunkRecordBytes);
            std::memcpy(&kmer, rec, 8);
            std::memcpy(&cell, rec + 8, 4);
            have_ = true;
        }
        if (::lseek(file_.fd, static_cast<off_t>(kChunkHeaderBytes + begin * kChunkRecordBytes), SEEK_SET) < 0)
            throw OSError("Cannot read chunk " + path_);
        remaining_ = end - begin;
        end_record_ = end;
        pos_ = end_ = 0;
    }

    // Loads the next record as current; false at the end of the chunk. Out-of-order records raise.
    bool advance() {
        if (remaining_ == 0) return false;
        if (pos_ == end_) refill();
        uint64_t k;
        uint32_t c;
        std::memcpy(&k, buffer_.get() + pos_, 8);
        std::memcpy(&c, buffer_.get() + pos_ + 8, 4);
        pos_ += kChunkRecordBytes;
        --remaining_;
        if (have_ && pair_less(k, c, kmer, cell)) out_of_order(k, c);
        kmer = k;
        cell = c;
        have_ = true;
        return true;
    }

    uint64_t record_number() const { return end_record_ - remaining_ - 1; }  // 0-based, of the current record

    uint64_t kmer = 0;
    uint32_t cell = 0;

private:
    bool read_exact(uint8_t* dst, size_t n) {
        while (n) {
            ssize_t r = ::read(file_.fd, dst, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            dst += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    void pread_exact(uint8_t* dst, size_t n, uint64_t offset) const {
        while (n) {
            const ssize_t r = ::pread(file_.fd, dst, n, static_cast<off_t>(offset));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw OSError("Chunk " + path_ + " ended early or could not be read");
            dst += r;
            n -= static_cast<size_t>(r);
            offset += static_cast<uint64_t>(r);
        }
    }

    void refill() {
        const uint64_t want64 = std::min<uint64_t>(remaining_ * kChunkRecordBytes, capacity_);
        const size_t want = static_cast<size_t>(want64);
        if (!read_exact(buffer_.get(), want))
            throw OSError("Chunk " + path_ + " ended early or could not be read");  // changed underneath us
        pos_ = 0;
        end_ = want;
    }

    [[noreturn]] void out_of_order(uint64_t k, uint32_t c) const {
        throw ValueError("Chunk " + path_ + " is not in pair order: record " + std::to_string(record_number()) +
                         " (k-mer " + std::to_string(k) + ", cell " + std::to_string(c) + ") follows (k-mer " +
                         std::to_string(kmer) + ", cell " + std::to_string(cell) + ")");
    }

    std::string path_;
    FileDescriptor file_;
    uint64_t total_ = 0;
    uint64_t remaining_ = 0;
    uint64_t end_record_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0, pos_ = 0, end_ = 0;
    bool have_ = false;
};

// Picks the reader holding the smallest record; ties go to the lowest chunk index. Each active
// reader is one 128-bit key (k-mer, cell, chunk index), so one unsigned comparison gives exactly
// that order and equal keys cannot occur. A few chunks are scanned linearly, many go through a
// binary heap; both select the same reader.
class Selector {
public:
    using Key = unsigned __int128;

    explicit Selector(std::vector<std::unique_ptr<ChunkReader>>& readers) : readers_(readers) {
        for (size_t i = 0; i < readers_.size(); ++i)
            if (readers_[i]->advance()) keys_.push_back(key_of(static_cast<uint32_t>(i)));
        use_heap_ = keys_.size() > kLinearMergeMaxChunks;
        if (use_heap_)
            for (size_t i = keys_.size() / 2; i-- > 0;) sift_down(i);
    }

    size_t active() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

    // Index of the reader with the smallest current record (requires !empty()).
    uint32_t top() {
        size_t best = 0;
        if (!use_heap_) {
            Key m = keys_[0];
            for (size_t j = 1; j < keys_.size(); ++j)
                if (keys_[j] < m) {
                    m = keys_[j];
                    best = j;
                }
        }
        top_slot_ = best;
        return static_cast<uint32_t>(keys_[best]);
    }

    // Advances the reader returned by the last top() and restores the order.
    void advance_top() {
        const size_t slot = top_slot_;
        const uint32_t r = static_cast<uint32_t>(keys_[slot]);
        if (readers_[r]->advance()) {
            keys_[slot] = key_of(r);
            if (use_heap_) sift_down(0);
            return;
        }
        if (use_heap_) {
            keys_[0] = keys_.back();
            keys_.pop_back();
            if (!keys_.empty()) sift_down(0);
        } else {
            keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(slot));
        }
    }

private:
    Key key_of(uint32_t r) const {
        const ChunkReader& x = *readers_[r];
        return (static_cast<Key>(x.kmer) << 64) | (static_cast<Key>(x.cell) << 32) | r;
    }
    void sift_down(size_t i) {
        const size_t n = keys_.size();
        const Key v = keys_[i];
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && keys_[c + 1] < keys_[c]) ++c;
            if (!(keys_[c] < v)) break;
            keys_[i] = keys_[c];
            i = c;
        }
        keys_[i] = v;
    }

    std::vector<std::unique_ptr<ChunkReader>>& readers_;
    std::vector<Key> keys_;
    bool use_heap_ = false;
    size_t top_slot_ = 0;
};

// Thrown inside a member of the threaded merge when another member has failed.
struct StopRequested {};

double mb(const std::string& path) { return static_cast<double>(file_size(path)) / 1000000.0; }

// Reader buffers shrink with many chunks so that the readers together stay near 64 MB.
size_t reader_buffer_bytes(size_t n_chunks) {
    return std::clamp<size_t>((size_t{64} << 20) / std::max<size_t>(n_chunks, 1), size_t{64} << 10, size_t{1} << 20);
}

std::vector<std::unique_ptr<ChunkReader>> open_chunks(const std::vector<std::string>& chunk_paths, Host* host) {
    const size_t buffer_bytes = reader_buffer_bytes(chunk_paths.size());
    std::vector<std::unique_ptr<ChunkReader>> readers;
    readers.reserve(chunk_paths.size());
    for (size_t i = 0; i < chunk_paths.size(); ++i) {
        readers.push_back(std::make_unique<ChunkReader>(chunk_paths[i], buffer_bytes));
        if (host) host->info("  Chunk " + std::to_string(i) + ": " + grouped(readers.back()->total()) + " entries");
    }
    return readers;
}

// Merges the readers' records into the writer, bucket by bucket, for the buckets of `range`; a
// record outside it is a k-mer too large for the geometry or a chunk out of pair order. Calls
// tick(merged) every 1,000,000 records. Returns the records merged.
template <class Tick>
uint64_t merge_records(std::vector<std::unique_ptr<ChunkReader>>& readers, IndexWriter& writer,
                       const IndexGeometry& geometry, PrefixRange range, Tick&& tick) {
    Selector selector(readers);
    std::vector<SuffixCell> bucket;
    uint64_t current_prefix = UINT64_MAX;
    uint64_t merged = 0;
    uint64_t next_check = 1000000;
    while (!selector.empty()) {
        const uint32_t r = selector.top();
        const ChunkReader& src = *readers[r];
        const uint64_t prefix = geometry.prefix_of(src.kmer);
        if (prefix != current_prefix) {
            if (prefix >= range.hi || prefix < range.lo) [[unlikely]] {
                if (prefix >= geometry.n_prefixes())
                    throw ValueError("Chunk " + src.path() + " record " + std::to_string(src.record_number()) +
                                     ": k-mer code " + std::to_string(src.kmer) + " is too large for kmer_size " +
                                     std::to_string(geometry.kmer_size));
                throw ValueError("Chunk " + src.path() + " is not in pair order: record " +
                                 std::to_string(src.record_number()) + " (k-mer " + std::to_string(src.kmer) +
                                 ") lies outside the prefix range that its position in the chunk gives");
            }
            if (!bucket.empty()) writer.write_bucket(current_prefix, bucket);
            bucket.clear();
            current_prefix = prefix;
        }
        if (src.cell == kNoCell)
            throw ValueError("Chunk " + src.path() + " record " + std::to_string(src.record_number()) +
                             ": cell identifier 4294967295 is reserved");
        bucket.push_back(SuffixCell{geometry.suffix_of(src.kmer), src.cell});
        selector.advance_top();
        if (++merged == next_check) {
            next_check += 1000000;
            tick(merged);
        }
    }
    if (!bucket.empty()) writer.write_bucket(current_prefix, bucket);
    return merged;
}

IndexGeometry merge_geometry(int kmer_size, int l_prefix) {
    const int l_suffix = kmer_size - l_prefix;
    check_geometry(kmer_size, l_prefix, l_suffix, false);
    return IndexGeometry{kmer_size, l_prefix, l_suffix};
}

// Merges the records of `range` (readers already restricted to it) into the part folder part_dir.
template <class Tick>
PartSummary merge_part(std::vector<std::unique_ptr<ChunkReader>>& readers, const std::string& part_dir,
                       const IndexGeometry& g, PrefixRange range, uint32_t cell_list_step, Tick&& tick,
                       uint64_t* merged = nullptr) {
    IndexWriter writer(part_dir, g, range);
    if (cell_list_step != 0) writer.write_cell_list_offsets(cell_list_step);
    const uint64_t n = merge_records(readers, writer, g, range, tick);
    if (merged) *merged = n;
    readers.clear();
    return writer.finish_part();
}

// Restricts every reader to the records of range: those of its prefixes, and for the last range
// everything after them too (a k-mer too large for the geometry then fails as in one merge).
void restrict_readers(std::vector<std::unique_ptr<ChunkReader>>& readers, const IndexGeometry& g, PrefixRange range) {
    const int bits = g.suffix_bits();
    for (auto& r : readers) {
        const uint64_t begin = range.lo == 0 ? 0 : r->lower_bound(range.lo << bits);
        const uint64_t end = range.hi >= g.n_prefixes() ? r->total() : r->lower_bound(range.hi << bits);
        r->restrict(begin, end);
    }
}

}  // namespace

void build_from_sorted_chunks(const std::vector<std::string>& chunk_paths, const std::string& output_dir,
                              int kmer_size, int l_prefix, uint64_t n_cells, Host& host, uint32_t cell_list_step) {
    const IndexGeometry geometry = merge_geometry(kmer_size, l_prefix);
    const size_t n = chunk_paths.size();

    make_dirs(output_dir);
    host.info("Building from " + std::to_string(n) + " chunks, kmer_size=" + std::to_string(kmer_size) +
              ", l_prefix=" + std::to_string(l_prefix));

    // Every chunk is opened and checked before any output exists.
    std::vector<std::unique_ptr<ChunkReader>> readers = open_chunks(chunk_paths, &host);
    uint64_t total = 0;
    size_t active = 0;  // chunks holding a record
    for (const auto& r : readers) {
        total += r->total();
        active += r->total() != 0;
    }
    host.info("Opened " + std::to_string(active) + " chunks, " + grouped(total) + " total entries to merge");

    IndexWriter writer(output_dir, geometry);
    if (cell_list_step != 0) writer.write_cell_list_offsets(cell_list_step);
    const double t_start = wall_seconds();
    double last_report = t_start;
    const uint64_t merged = merge_records(readers, writer, geometry, PrefixRange{0, geometry.n_prefixes()},
                                          [&](uint64_t done) {
        const double now = wall_seconds();
        if (now - last_report > 5.0) {
            host.info("  Merged " + grouped(done) + "/" + grouped(total) + " (" +
                      fixed(static_cast<double>(done) * 100.0 / static_cast<double>(total), 1) + "%) " +
                      grouped(writer.counts().n_kmers) + " kmers, " + grouped(writer.counts().n_buckets_written) +
                      " buckets, " + fixed(static_cast<double>(done) / 1000000.0 / (now - t_start), 1) + "M/s");
            last_report = now;
        }
        host.progress(Phase::merging, done, total);
        host.check_interrupt();
    });
    readers.clear();

    const IndexCounts counts = writer.finish(n_cells);
    host.progress(Phase::merging, merged, total);
    host.info("Merge complete: " + grouped(counts.n_kmers) + " kmers, " + grouped(counts.n_buckets_written) +
              " buckets (" + fixed(wall_seconds() - t_start, 1) + "s)");
    host.info("  PI:" + fixed(mb(path_join(output_dir, kPiFile)), 1) + "MB Suf:" +
              fixed(mb(path_join(output_dir, kSuffixFile)), 1) + "MB Data:" +
              fixed(mb(path_join(output_dir, kDataFile)), 1) + "MB");
}

RangeSamples sample_prefix_ranges(const std::vector<std::string>& chunk_paths, int kmer_size, int l_prefix) {
    const IndexGeometry g = merge_geometry(kmer_size, l_prefix);
    const uint64_t n_prefixes = g.n_prefixes();
    std::vector<std::unique_ptr<ChunkReader>> readers = open_chunks(chunk_paths, nullptr);
    // Evenly spaced records of every chunk, each standing for its share of the chunk's records.
    const auto sample_at = [](uint64_t t, uint64_t s, uint64_t j) {
        return static_cast<uint64_t>((static_cast<double>(j) + 0.5) * static_cast<double>(t) / static_cast<double>(s));
    };
    // All of them asked for first, so that the device reads them at once.
    for (const auto& r : readers) {
        const uint64_t t = r->total();
        const uint64_t s = std::min<uint64_t>(t, kRangeSamplesPerChunk);
        for (uint64_t j = 0; j < s; ++j) r->will_need(sample_at(t, s, j));
    }
    RangeSamples out;
    for (const auto& r : readers) {
        const uint64_t t = r->total();
        const uint64_t s = std::min<uint64_t>(t, kRangeSamplesPerChunk);
        for (uint64_t j = 0; j < s; ++j) {
            out.prefixes.push_back(std::min(g.prefix_of(r->kmer_at(sample_at(t, s, j))), n_prefixes - 1));
            out.weights.push_back(static_cast<double>(t) / static_cast<double>(s));
        }
        out.records += t;
    }
    return out;
}

std::vector<uint64_t> plan_ranges_from_samples(const uint64_t* prefixes, const double* weights, size_t n,
                                               uint64_t records, uint64_t n_prefixes, size_t n_ranges) {
    std::vector<std::pair<uint64_t, double>> samples(n);
    for (size_t i = 0; i < n; ++i) {
        if (prefixes[i] >= n_prefixes)
            throw ValueError("range sample prefix " + std::to_string(prefixes[i]) + " is not below " +
                             std::to_string(n_prefixes));
        samples[i] = {prefixes[i], weights[i]};
    }
    std::sort(samples.begin(), samples.end());
    const double weight = static_cast<double>(records);
    std::vector<uint64_t> bounds{0};
    const size_t want = std::max<size_t>(n_ranges, 1);
    double seen = 0;
    size_t next = 1;
    for (size_t i = 0; i < samples.size();) {
        // The samples of one prefix together: a range starts at this prefix when its middle lies
        // past the range's share of the whole, so a crowded prefix ends up in a range of its own.
        const uint64_t prefix = samples[i].first;
        double w = 0;
        for (; i < samples.size() && samples[i].first == prefix; ++i) w += samples[i].second;
        while (next < want && seen + w / 2 >= weight * static_cast<double>(next) / static_cast<double>(want)) {
            if (prefix > bounds.back()) bounds.push_back(prefix);
            ++next;
        }
        seen += w;
    }
    bounds.push_back(n_prefixes);
    if (bounds.size() >= 2 && bounds[bounds.size() - 2] == n_prefixes) bounds.pop_back();
    return bounds;
}

std::vector<uint64_t> plan_prefix_ranges(const std::vector<std::string>& chunk_paths, int kmer_size, int l_prefix,
                                         size_t n_ranges) {
    const RangeSamples s = sample_prefix_ranges(chunk_paths, kmer_size, l_prefix);
    return plan_ranges_from_samples(s.prefixes.data(), s.weights.data(), s.prefixes.size(), s.records,
                                    merge_geometry(kmer_size, l_prefix).n_prefixes(), n_ranges);
}

PartSummary merge_chunk_range(const std::vector<std::string>& chunk_paths, const std::string& part_dir, int kmer_size,
                              int l_prefix, uint64_t lo, uint64_t hi, Host& host, uint32_t cell_list_step) {
    const IndexGeometry g = merge_geometry(kmer_size, l_prefix);
    if (lo > hi || hi > g.n_prefixes())
        throw ValueError("prefix range [" + std::to_string(lo) + ", " + std::to_string(hi) + ") is not within the " +
                         std::to_string(g.n_prefixes()) + " prefixes of l_prefix " + std::to_string(l_prefix));
    std::vector<std::unique_ptr<ChunkReader>> readers = open_chunks(chunk_paths, nullptr);
    restrict_readers(readers, g, PrefixRange{lo, hi});
    return merge_part(readers, part_dir, g, PrefixRange{lo, hi}, cell_list_step,
                      [&](uint64_t) { host.check_interrupt(); });
}

void build_from_sorted_chunks_threaded(const std::vector<std::string>& chunk_paths, const std::string& output_dir,
                                       const std::string& parts_dir, int kmer_size, int l_prefix, uint64_t n_cells,
                                       int threads, Host& host, uint32_t cell_list_step) {
    if (threads <= 1) {
        build_from_sorted_chunks(chunk_paths, output_dir, kmer_size, l_prefix, n_cells, host, cell_list_step);
        return;
    }
    const IndexGeometry g = merge_geometry(kmer_size, l_prefix);
    host.info("Building from " + std::to_string(chunk_paths.size()) + " chunks on " + std::to_string(threads) +
              " threads, kmer_size=" + std::to_string(kmer_size) + ", l_prefix=" + std::to_string(l_prefix));
    // Checks every chunk before any output exists; the planner opens them all.
    const std::vector<uint64_t> bounds =
        plan_prefix_ranges(chunk_paths, kmer_size, l_prefix, static_cast<size_t>(threads) * kRangesPerThread);
    uint64_t total = 0;
    for (const auto& r : open_chunks(chunk_paths, nullptr)) total += r->total();
    const size_t n_ranges = bounds.size() - 1;
    host.info("Merging " + grouped(total) + " entries in " + std::to_string(n_ranges) + " prefix ranges");
    make_dirs(output_dir);
    remove_previous_header(output_dir);

    std::vector<std::string> part_dirs(n_ranges);
    for (size_t i = 0; i < n_ranges; ++i) part_dirs[i] = path_join(parts_dir, "part_" + std::to_string(i));
    const double t_start = wall_seconds();
    std::atomic<size_t> next_range{0};
    std::atomic<uint64_t> merged{0};
    std::atomic<int> running{threads};
    std::atomic<bool> stop{false};
    try {
        make_dirs(parts_dir);
        run_on_threads(threads, [&](int t) {
            uint64_t reported = 0;  // this member's records already added to `merged`
            auto tick = [&](uint64_t done) {
                merged.fetch_add(done - reported, std::memory_order_relaxed);
                reported = done;
                if (stop.load(std::memory_order_relaxed)) throw StopRequested{};
                if (t == 0) {  // only the calling thread talks to the host
                    host.progress(Phase::merging, merged.load(std::memory_order_relaxed), total);
                    host.check_interrupt();
                }
            };
            try {
                for (size_t i; (i = next_range.fetch_add(1)) < n_ranges;) {
                    const PrefixRange range{bounds[i], bounds[i + 1]};
                    std::vector<std::unique_ptr<ChunkReader>> readers = open_chunks(chunk_paths, nullptr);
                    restrict_readers(readers, g, range);
                    reported = 0;
                    uint64_t done = 0;
                    merge_part(readers, part_dirs[i], g, range, cell_list_step, tick, &done);
                    merged.fetch_add(done - reported, std::memory_order_relaxed);
                }
            } catch (const StopRequested&) {
                running.fetch_sub(1);
                return;  // another member failed: its error is the one reported
            } catch (...) {
                stop = true;
                running.fetch_sub(1);
                throw;
            }
            running.fetch_sub(1);
            // The calling thread keeps the progress and the interrupt checks going until all are done.
            while (t == 0 && running.load() > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                host.progress(Phase::merging, merged.load(std::memory_order_relaxed), total);
                try {
                    host.check_interrupt();
                } catch (...) {
                    stop = true;
                    throw;
                }
            }
        });
        host.progress(Phase::merging, total, total);
        host.info("Merged " + std::to_string(n_ranges) + " prefix ranges in " + fixed(wall_seconds() - t_start, 1) +
                  "s");
        join_index_parts(part_dirs, output_dir, g, [&](const IndexCounts& c) {
            IndexCounts with_cells = c;
            with_cells.n_cells = n_cells;
            return meta_json_text(g, with_cells);
        }, host);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(parts_dir, ignored);
        throw;
    }
    std::error_code ignored;
    std::filesystem::remove_all(parts_dir, ignored);
}

}  // namespace tesko
