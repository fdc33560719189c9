/*
 * Writes and reads the summary file of an index part, and joins finished parts into one index
 * directory. read_part_summary parses the summary's key-value text and checks that the part's
 * suffix, data and table files have the recorded sizes. join_index_parts checks every part's
 * geometry, and that the parts cover [0, n_prefixes) in order, before touching the output. It then
 * concatenates the suffix and data files through AppendFile, combines their CRC32C values without
 * rereading them, rebuilds the bucket table by shifting each slice's offsets, joins any cell list
 * offset slices, and writes the checksum manifest and meta.json last.
 */
#include "indexes/write/index_parts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "common/checksum.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/write/cell_list_offsets_writer.hpp"
#include "indexes/write/index_writer.hpp"

namespace tesko {

// One "key value" line for each of the eleven fields. read_part_summary accepts the keys in any
// order.
std::string part_summary_text(const PartSummary& p) {
    std::ostringstream o;
    o << "kmer_size " << p.kmer_size << "\nl_prefix " << p.l_prefix << "\nlo " << p.lo << "\nhi " << p.hi
      << "\nn_kmers " << p.n_kmers << "\nn_buckets " << p.n_buckets << "\nsuffix_bytes " << p.suffix_bytes
      << "\nsuffix_crc " << p.suffix_crc << "\ndata_bytes " << p.data_bytes << "\ndata_crc " << p.data_crc
      << "\npi_crc " << p.pi_crc << "\n";
    return o.str();
}

PartSummary read_part_summary(const std::string& part_dir) {
    const std::string path = path_join(part_dir, kPartFile);
    // A missing summary file is reported as an unfinished part.
    if (!path_exists(path)) throw ValueError("Index part " + part_dir + " is not finished (no " + kPartFile + ")");
    std::istringstream in(read_text_file(path));
    PartSummary p;
    int seen = 0;
    std::string key;
    uint64_t value;
    // Reading stops at the first pair that does not parse as a word followed by an unsigned
    // number. Unknown keys are read past but not counted.
    while (in >> key >> value) {
        ++seen;
        if (key == "kmer_size") p.kmer_size = static_cast<int>(value);
        else if (key == "l_prefix") p.l_prefix = static_cast<int>(value);
        else if (key == "lo") p.lo = value;
        else if (key == "hi") p.hi = value;
        else if (key == "n_kmers") p.n_kmers = value;
        else if (key == "n_buckets") p.n_buckets = value;
        else if (key == "suffix_bytes") p.suffix_bytes = value;
        else if (key == "suffix_crc") p.suffix_crc = static_cast<uint32_t>(value);
        else if (key == "data_bytes") p.data_bytes = value;
        else if (key == "data_crc") p.data_crc = static_cast<uint32_t>(value);
        else if (key == "pi_crc") p.pi_crc = static_cast<uint32_t>(value);
        else --seen;
    }
    // Requires exactly eleven recognised pairs and the whole text consumed; a malformed value
    // stops the loop before eof and is refused here.
    if (seen != 11 || !in.eof()) throw ValueError("Index part " + part_dir + " has an unreadable " + kPartFile);
    const struct {
        const char* name;
        uint64_t size;
    } files[] = {{kSuffixFile, p.suffix_bytes}, {kDataFile, p.data_bytes}, {kPiFile, 20 * (p.hi - p.lo)}};
    for (const auto& f : files) {
        const std::string fp = path_join(part_dir, f.name);
        if (!path_exists(fp) || file_size(fp) != f.size)
            throw ValueError("Index part " + part_dir + ": " + f.name + " is not the size its summary gives");
    }
    return p;
}

namespace {

// An output file the parts' blocks are appended to, copied inside the kernel where it can.
class AppendFile {
public:
    explicit AppendFile(const std::string& path) : path_(checked_path(path)) {
        // The output is truncated on open, so a stale file from an earlier join never leaves
        // trailing bytes.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw_errno(errno, "Cannot open file for writing", path);
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Retries on EINTR and continues after short writes. A write that reports 0 bytes is turned
    // into EIO, so the loop cannot spin.
    void write(const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw_errno(w < 0 ? errno : EIO, "Write failed", path_);
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    // Appends the first `size` bytes of the file at src.
    void append_file(const std::string& src, uint64_t size) {
        // Copies inside the kernel first. If that is refused, the buffered loop continues from
        // where it stopped, because copy_file_range with null offsets advances both file
        // positions.
        const int in = ::open(checked_path(src).c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw_errno(errno, "Cannot open file for reading", src);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{in};
        uint64_t left = size;
        bool kernel_copy = true;
        while (left && kernel_copy) {
            // Each kernel copy moves at most 1 GiB.
            const ssize_t c = ::copy_file_range(in, nullptr, fd_, nullptr, std::min<uint64_t>(left, 1u << 30), 0);
            if (c < 0 && errno == EINTR) continue;
            if (c < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;  // another file system or an old kernel: copy through a buffer
                break;
            }
            if (c < 0) throw_errno(errno, "Write failed", path_);
            // The source holds fewer bytes than its summary gives.
            if (c == 0) throw OSError("Index part file " + src + " ended early");
            left -= static_cast<uint64_t>(c);
        }
        if (!left) return;
        std::unique_ptr<char[]> buf(new char[1 << 20]);
        while (left) {
            const ssize_t r = ::read(in, buf.get(), std::min<uint64_t>(left, 1 << 20));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw_errno(errno, "Read failed", src);
            if (r == 0) throw OSError("Index part file " + src + " ended early");
            write(buf.get(), static_cast<size_t>(r));
            left -= static_cast<uint64_t>(r);
        }
    }

    // fd_ is set to -1 before the close result is checked, so the destructor never closes the
    // descriptor a second time, even when this throws.
    void close() {
        if (::close(std::exchange(fd_, -1)) != 0) throw_errno(errno, "Close failed", path_);
    }

private:
    std::string path_;
    int fd_ = -1;
};

// A part's slice of cell list offsets, checked before any of it is used: a damaged or foreign
// file raises ValueError naming it.
struct OffsetsSlice {
    MappedFile map;
    uint32_t step = 0;
    uint64_t n_kmers = 0;
    const uint64_t* table = nullptr;  // m + 1 offsets into entries
    const uint8_t* entries = nullptr;
};

// Reads the header fields at fixed offsets: magic 0, version 4, step 8, l_prefix 12, table bytes
// 16, n_kmers 40, entry bytes 48, chunk shift 56. The file is the header, m + 1 offsets, the
// entries, 4 bytes per chunk, and a trailing 4-byte CRC32C.
OffsetsSlice read_offsets_slice(const std::string& path, const PartSummary& p) {
    OffsetsSlice s;
    s.map = MappedFile(path);
    const uint8_t* d = s.map.data();
    const uint64_t size = s.map.size(), m = p.hi - p.lo;
    const auto bad = [&](const std::string& what) {
        throw ValueError("Index part slice " + path + " " + what);
    };
    const uint64_t table_end = kCellListOffsetsHeaderBytes + 8 * (m + 1);
    if (size < table_end + 4) bad("is too short");
    s.step = load_u32(d + 8);
    uint64_t pi, n_kmers, entry_bytes;
    std::memcpy(&pi, d + 16, 8);
    std::memcpy(&n_kmers, d + 40, 8);
    std::memcpy(&entry_bytes, d + 48, 8);
    // The slice must match its part: same l_prefix and k-mer count, and a table size of 20 bytes
    // per prefix, as in the part's own table file.
    if (load_u32(d) != kCellListOffsetsMagic || load_u32(d + 4) != kCellListOffsetsVersion || s.step == 0 ||
        s.step > kMaxCellListStep || load_u32(d + 12) != static_cast<uint32_t>(p.l_prefix) || pi != 20 * m ||
        load_u32(d + 56) != kCellListChunkShift || n_kmers != p.n_kmers)
        bad("does not belong to its part");
    // This is the ceiling of m / 2^shift, and it needs m >= 1; join_offsets_slices never calls
    // here for an empty part.
    const uint64_t n_chunks = ((m - 1) >> kCellListChunkShift) + 1;
    // Checking entry_bytes against size first keeps the sum on the right from overflowing.
    if (entry_bytes > size || size - table_end != entry_bytes + 4 * n_chunks + 4)
        bad("is not the size its header gives");
    // The checksum covers every byte but the last four, which hold it.
    if (Crc32c::of(d, size - 4) != load_u32(d + size - 4)) bad("does not match its checksum");
    s.table = reinterpret_cast<const uint64_t*>(d + kCellListOffsetsHeaderBytes);
    s.entries = d + table_end;
    // The offsets must start at 0, never decrease and end at entry_bytes, so every list range lies
    // inside the entries.
    if (s.table[0] != 0 || s.table[m] != entry_bytes) bad("has a broken table");
    for (uint64_t j = 0; j < m; ++j)
        if (s.table[j + 1] < s.table[j]) bad("has a broken table");
    s.n_kmers = n_kmers;
    return s;
}

// "cell_list_offsets.bin" of the joined index from the parts' slices, when every part that holds
// buckets has one, all with the same step; otherwise no sidecar.
void join_offsets_slices(const std::vector<std::string>& part_dirs, const std::vector<PartSummary>& parts,
                         const std::string& output_dir, const IndexGeometry& g, const IndexFileSizes& sizes) {
    const std::string out = path_join(output_dir, kCellListOffsetsFile);
    // Any earlier sidecar is removed first, so a join that ends without slices leaves none behind.
    if (path_exists(out) && std::remove(out.c_str()) != 0) throw OSError("Cannot remove the previous " + out);
    std::vector<OffsetsSlice> slices(parts.size());
    uint32_t step = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Parts that hold no prefixes need no slice.
        if (parts[i].hi == parts[i].lo) continue;
        const std::string path = path_join(part_dirs[i], kCellListOffsetsPartFile);
        if (!path_exists(path)) return;
        slices[i] = read_offsets_slice(path, parts[i]);
        // A missing slice or a step that differs from the others' means no sidecar is written, and
        // no error is raised.
        if (step != 0 && slices[i].step != step) return;
        step = slices[i].step;
    }
    // A step of 0 here means every part was empty.
    if (step == 0) return;
    CellListOffsetsBuilder joined(out, step, g.l_prefix, g.n_prefixes());
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].hi != parts[i].lo)
            joined.add_slice(parts[i].lo, parts[i].hi - parts[i].lo, slices[i].table, slices[i].entries,
                             slices[i].n_kmers);
    // finish receives the sizes of the joined table, suffix and data files.
    joined.finish(sizes);
}

}  // namespace

IndexCounts join_index_parts(const std::vector<std::string>& part_dirs, const std::string& output_dir,
                             const IndexGeometry& g, const std::function<std::string(const IndexCounts&)>& meta_text,
                             Host& host) {
    const double t0 = wall_seconds();
    // Every part is checked before any output file is touched.
    std::vector<PartSummary> parts;
    parts.reserve(part_dirs.size());
    // next is the prefix the following part must start at. Example: [0,100) then [100,256) pass
    // for 256 prefixes; [0,100) then [120,256) are refused at the second part.
    uint64_t next = 0;
    for (const std::string& dir : part_dirs) {
        parts.push_back(read_part_summary(dir));
        const PartSummary& p = parts.back();
        if (p.kmer_size != g.kmer_size || p.l_prefix != g.l_prefix)
            throw ValueError("Index part " + dir + " has kmer_size " + std::to_string(p.kmer_size) + " and l_prefix " +
                             std::to_string(p.l_prefix) + ", not " + std::to_string(g.kmer_size) + " and " +
                             std::to_string(g.l_prefix));
        if (p.lo != next || p.hi < p.lo)
            throw ValueError("Index part " + dir + " holds prefixes [" + std::to_string(p.lo) + ", " +
                             std::to_string(p.hi) + "), but the parts before it end at " + std::to_string(next));
        next = p.hi;
    }
    if (next != g.n_prefixes())
        throw ValueError("The index parts end at prefix " + std::to_string(next) + ", not at the index's " +
                         std::to_string(g.n_prefixes()) + " prefixes");

    make_dirs(output_dir);
    // The old header is removed before any block is written, and meta.json is written last, so the
    // new header appears only after every other file is complete.
    remove_previous_header(output_dir);
    IndexCounts counts;
    std::vector<ChecksumEntry> sums;
    // The blocks: the parts' files one after another, their checksums combined.
    const uint32_t zero = 0;
    for (const char* name : {kSuffixFile, kDataFile}) {
        const bool suffixes = std::strcmp(name, kSuffixFile) == 0;
        AppendFile out(path_join(output_dir, name));
        uint64_t size = 0;
        uint32_t crc = 0;
        // The joined suffix file begins with a 4-byte zero word; suffix_base starts at 4 for the
        // same reason.
        if (suffixes) {
            out.write(&zero, sizeof zero);
            size = sizeof zero;
            crc = Crc32c::of(&zero, sizeof zero);
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            const uint64_t n = suffixes ? parts[i].suffix_bytes : parts[i].data_bytes;
            out.append_file(path_join(part_dirs[i], name), n);
            // The checksum of the concatenation comes from each part's CRC and byte count, without
            // reading the copied bytes back.
            crc = Crc32c::combine(crc, suffixes ? parts[i].suffix_crc : parts[i].data_crc, n);
            size += n;
            host.check_interrupt();
        }
        out.close();
        sums.push_back({name, size, crc});
    }
    // The table: each slice's entries moved up by the blocks of the parts before it.
    BucketTableFile table;
    table.open(path_join(output_dir, kPiFile), g.n_prefixes());
    constexpr uint64_t kBlock = 65536;
    std::unique_ptr<uint64_t[]> suf(new uint64_t[kBlock]), dat(new uint64_t[kBlock]);
    std::unique_ptr<uint32_t[]> len(new uint32_t[kBlock]);
    uint64_t suffix_base = sizeof zero, data_base = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const PartSummary& p = parts[i];
        const uint64_t m = p.hi - p.lo;
        // A part with no buckets reads no table slice, but its bytes still advance the bases
        // below.
        if (p.n_buckets) {
            PositionedReader slice(path_join(part_dirs[i], kPiFile));
            for (uint64_t b = 0; b < m; b += kBlock) {
                const uint64_t n = std::min(kBlock, m - b);
                slice.read(reinterpret_cast<uint8_t*>(suf.get()), 8 * n, 8 * b);
                // The slice's three arrays start at 0, 8m and 16m bytes, so each block of 65536
                // prefixes takes three positioned reads.
                slice.read(reinterpret_cast<uint8_t*>(dat.get()), 8 * n, 8 * m + 8 * b);
                slice.read(reinterpret_cast<uint8_t*>(len.get()), 4 * n, 16 * m + 4 * b);
                for (uint64_t j = 0; j < n; ++j)
                    if (len[j] != 0)  // a written bucket holds at least one cell: 4 bytes or more
                        table.set(p.lo + b + j, BucketEntry{suffix_base + suf[j], data_base + dat[j], len[j]});
            }
        }
        suffix_base += p.suffix_bytes;
        data_base += p.data_bytes;
        counts.n_kmers += p.n_kmers;
        counts.n_buckets_written += p.n_buckets;
        host.check_interrupt();
    }
    table.close();
    // The offsets sidecar is joined after the table is closed, because it needs the final sizes of
    // all three files.
    join_offsets_slices(part_dirs, parts, output_dir, g, {table.size(), sums[0].size, sums[1].size});
    // The table's entry goes first in the manifest, ahead of the suffix and data entries.
    sums.insert(sums.begin(), ChecksumEntry{kPiFile, table.size(), table.checksum()});
    write_text_file(path_join(output_dir, kChecksumFile), checksum_manifest_text(sums));
    write_text_file(path_join(output_dir, kMetaFile), meta_text(counts));
    host.info("Joined " + std::to_string(parts.size()) + " index parts: " + grouped(counts.n_kmers) + " kmers, " +
              grouped(counts.n_buckets_written) + " buckets (" + fixed(wall_seconds() - t0, 1) + "s)");
    return counts;
}

}  // namespace tesko
