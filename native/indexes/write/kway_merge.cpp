#include "indexes/write/kway_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"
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
        buffer_.reset(new uint8_t[std::max<size_t>(buffer_bytes / kChunkRecordBytes, 1) * kChunkRecordBytes]);
        capacity_ = std::max<size_t>(buffer_bytes / kChunkRecordBytes, 1) * kChunkRecordBytes;
    }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    uint64_t total() const { return total_; }
    const std::string& path() const { return path_; }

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

    uint64_t record_number() const { return total_ - remaining_ - 1; }  // 0-based, of the current record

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

    void refill() {
        const uint64_t want64 = std::min<uint64_t>(remaining_ * kChunkRecordBytes, capacity_);
        const size_t want = static_cast<size_t>(want64);
        if (!read_exact(buffer_.get(), want))
            throw OSError("Chunk " + path_ + " ended early or could not be read");  // changed underneath us
        pos_ = 0;
        end_ = want;
    }

    [[noreturn]] void out_of_order(uint64_t k, uint32_t c) const {
        throw ValueError("Chunk " + path_ + " is not in pair order: record " + std::to_string(total_ - remaining_ - 1) +
                         " (k-mer " + std::to_string(k) + ", cell " + std::to_string(c) + ") follows (k-mer " +
                         std::to_string(kmer) + ", cell " + std::to_string(cell) + ")");
    }

    std::string path_;
    FileDescriptor file_;
    uint64_t total_ = 0;
    uint64_t remaining_ = 0;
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

double mb(const std::string& path) { return static_cast<double>(file_size(path)) / 1000000.0; }

}  // namespace

void build_from_sorted_chunks(const std::vector<std::string>& chunk_paths, const std::string& output_dir,
                              int kmer_size, int l_prefix, uint64_t n_cells, Host& host) {
    const int l_suffix = kmer_size - l_prefix;
    check_geometry(kmer_size, l_prefix, l_suffix, false);
    const IndexGeometry geometry{kmer_size, l_prefix, l_suffix};
    const size_t n = chunk_paths.size();

    make_dirs(output_dir);
    host.info("Building from " + std::to_string(n) + " chunks, kmer_size=" + std::to_string(kmer_size) +
              ", l_prefix=" + std::to_string(l_prefix));

    // Every chunk is opened and checked before any output exists. Buffers shrink with many chunks so
    // that the readers together stay near 64 MB.
    const size_t buffer_bytes = std::clamp<size_t>((size_t{64} << 20) / std::max<size_t>(n, 1), size_t{64} << 10,
                                                   size_t{1} << 20);
    std::vector<std::unique_ptr<ChunkReader>> readers;
    readers.reserve(n);
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        readers.push_back(std::make_unique<ChunkReader>(chunk_paths[i], buffer_bytes));
        host.info("  Chunk " + std::to_string(i) + ": " + grouped(readers.back()->total()) + " entries");
        total += readers.back()->total();
    }
    Selector selector(readers);
    host.info("Opened " + std::to_string(selector.active()) + " chunks, " + grouped(total) + " total entries to merge");

    IndexWriter writer(output_dir, geometry);
    const uint64_t n_prefixes = geometry.n_prefixes();
    std::vector<SuffixCell> bucket;
    uint64_t current_prefix = UINT64_MAX;
    const double t_start = wall_seconds();
    double last_report = t_start;
    uint64_t merged = 0;
    uint64_t next_check = 1000000;

    while (!selector.empty()) {
        const uint32_t r = selector.top();
        const ChunkReader& src = *readers[r];
        const uint64_t prefix = geometry.prefix_of(src.kmer);
        if (prefix != current_prefix) {
            if (prefix >= n_prefixes)
                throw ValueError("Chunk " + src.path() + " record " + std::to_string(src.record_number()) +
                                 ": k-mer code " + std::to_string(src.kmer) + " is too large for kmer_size " +
                                 std::to_string(kmer_size));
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
            const double now = wall_seconds();
            if (now - last_report > 5.0) {
                host.info("  Merged " + grouped(merged) + "/" + grouped(total) + " (" +
                          fixed(static_cast<double>(merged) * 100.0 / static_cast<double>(total), 1) + "%) " +
                          grouped(writer.counts().n_kmers) + " kmers, " + grouped(writer.counts().n_buckets_written) +
                          " buckets, " + fixed(static_cast<double>(merged) / 1000000.0 / (now - t_start), 1) + "M/s");
                last_report = now;
            }
            host.progress(Phase::merging, merged, total);
            host.check_interrupt();
        }
    }
    if (!bucket.empty()) writer.write_bucket(current_prefix, bucket);
    readers.clear();

    const IndexCounts counts = writer.finish(n_cells);
    host.progress(Phase::merging, merged, total);
    host.info("Merge complete: " + grouped(counts.n_kmers) + " kmers, " + grouped(counts.n_buckets_written) +
              " buckets (" + fixed(wall_seconds() - t_start, 1) + "s)");
    host.info("  PI:" + fixed(mb(path_join(output_dir, kPiFile)), 1) + "MB Suf:" +
              fixed(mb(path_join(output_dir, kSuffixFile)), 1) + "MB Data:" +
              fixed(mb(path_join(output_dir, kDataFile)), 1) + "MB");
}

}  // namespace tesko
