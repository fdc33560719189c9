/*
 * Turns a k-mer-by-cell CSR matrix into a prefix index by reading rows in chunks from a CsrSource,
 * validating them, and passing (suffix, cell) pairs to an IndexWriter one prefix bucket at a time.
 * Each chunk is first checked for forward-running row offsets inside the data. It is then
 * shortened until its loaded cells fit the cell cap. A lone row that still exceeds the cap is
 * streamed in cap-sized data windows, and cells past a full bucket are counted as dropped.
 * BucketAccumulator holds the pairs of the current prefix and flushes them, sorted, whenever the
 * prefix changes or the run ends; the writer's finish comes last, followed by size logging.
 */
#include "indexes/write/csr_conversion.hpp"

#include <algorithm>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"
#include "indexes/write/index_writer.hpp"

namespace tesko {

namespace {

// All ones marks that no prefix is current yet, so the first switch_to flushes nothing.
constexpr uint64_t kUnset = ~uint64_t{0};

[[noreturn]] void bad_length(const char* what, uint64_t got, uint64_t want) {
    throw ValueError(std::string("a slice of ") + what + " has " + std::to_string(got) + " entries, expected " +
                     std::to_string(want));
}

[[noreturn]] void reserved_cell(uint64_t position) {
    throw ValueError("data_ds[" + std::to_string(position) +
                     "] is 4294967295, a reserved cell identifier that an index cannot store");
}

std::string mb(uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1000000.0, 1); }

// The pairs of the current prefix, flushed to the writer whenever the prefix changes.
class BucketAccumulator {
public:
    explicit BucketAccumulator(IndexWriter& writer) : writer_(writer) {}

    // Rows are checked ascending before their pairs are added, so each prefix's rows arrive as one
    // contiguous stretch and its bucket reaches the writer in a single flush.
    void switch_to(uint64_t prefix) {
        if (prefix == current_) return;
        flush();
        current_ = prefix;
    }
    // An empty bucket is skipped but still cleared; the prefix stays current until the next
    // switch.
    void flush() {
        if (current_ != kUnset && !pairs.empty()) {
            // Cells of a row need not be ascending in the input; the writer needs them sorted.
            if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
            writer_.write_bucket(current_, pairs);
        }
        pairs.clear();
    }

    std::vector<SuffixCell> pairs;

private:
    IndexWriter& writer_;
    uint64_t current_ = kUnset;
};

}  // namespace

void check_conversion_options(const ConversionOptions& o) {
    if (o.chunk_size < 1) throw ValueError("chunk_size must be at least 1, got " + std::to_string(o.chunk_size));
    if (o.cell_cap < 1) throw ValueError("the cell cap must be at least 1");
    if (o.l_prefix < 0 || o.l_prefix > kMaxPrefixLen)
        throw ValueError("l_prefix must be between 0 and 15, got " + std::to_string(o.l_prefix));
    // Computed in 64 bits, so a kmer_size below l_prefix gives a negative value that the range
    // check rejects instead of wrapping.
    const int64_t l_suffix = static_cast<int64_t>(o.kmer_size) - o.l_prefix;
    if (l_suffix < 0 || l_suffix > kMaxSuffixLen)
        throw ValueError("kmer_size - l_prefix must be between 0 and 15, got kmer_size=" +
                         std::to_string(o.kmer_size) + ", l_prefix=" + std::to_string(o.l_prefix));
}

ConversionResult convert_csr_to_prefix(CsrSource& source, const std::string& output_dir,
                                       const ConversionOptions& o, Host& host) {
    check_conversion_options(o);
    const IndexGeometry g{o.kmer_size, o.l_prefix, o.kmer_size - o.l_prefix};
    const uint64_t n_prefixes = g.n_prefixes();
    const uint64_t cap = o.cell_cap;

    const uint64_t n_rows = source.n_rows();
    const uint64_t n_indptr = source.n_indptr();
    const uint64_t n_data = source.n_data();
    // With exactly n_rows offsets, the last row is taken to end at n_data (see the row-end loop
    // below); with no rows, any length passes.
    if (n_rows > 0 && n_indptr < n_rows)
        throw ValueError("indptr_ds has " + std::to_string(n_indptr) + " entries, expected " +
                         std::to_string(n_rows) + " or " + std::to_string(n_rows + 1) + " (one per row of indices_ds)");

    make_dirs(output_dir);
    IndexWriter writer(output_dir, g, "Cannot open output files");
    BucketAccumulator bucket(writer);
    const double t0 = wall_seconds();
    double last_report = t0;

    std::vector<uint64_t> ends;
    uint64_t last_key = 0;
    uint64_t dropped = 0;
    uint64_t start = 0;
    while (start < n_rows) {
        uint64_t end = std::min<uint64_t>(n_rows, start + static_cast<uint64_t>(o.chunk_size));
        const std::span<const uint64_t> K = source.keys(start, end);
        // The extra offset at end is the next row's start and serves as this chunk's last row end;
        // it is clamped when indptr has only n_rows entries.
        const uint64_t p_end = std::min<uint64_t>(n_indptr, end + 1);
        const std::span<const uint64_t> P = source.indptr(start, p_end);
        if (K.size() != end - start) bad_length("indices_ds", K.size(), end - start);
        if (P.size() != p_end - start) bad_length("indptr_ds", P.size(), p_end - start);
        uint64_t m = K.size();

        // Row ends; offsets must run forward and stay within the data, or rows would read foreign cells.
        ends.resize(m);
        for (uint64_t i = 0; i < m; ++i) {
            // Example: P = {0, 3}, n_data 5, two rows: ends = {3, 5}, the last row taking the rest
            // of the data.
            ends[i] = i + 1 < P.size() ? P[i + 1] : n_data;
            if (ends[i] < P[i] || ends[i] > n_data)
                throw ValueError("indptr_ds must be non-decreasing and at most len(data_ds) = " +
                                 std::to_string(n_data) + "; row " + std::to_string(start + i) + " spans [" +
                                 std::to_string(P[i]) + ", " + std::to_string(ends[i]) + ")");
        }
        const uint64_t d0 = m ? P[0] : 0;
        uint64_t d1 = m ? ends[m - 1] : 0;

        bool sub_windows = false;
        // Shrinks the row count in proportion to the cap and re-measures the span until it fits or
        // one row is left. Example: 1000 rows, cap 100, span 400 gives 250 rows, then ends[249]
        // sets the new span. The 128-bit product keeps rows * cap from overflowing.
        if (d0 < d1 && d1 - d0 > cap) {
            uint64_t rows = m;
            while (rows != 1) {
                const unsigned __int128 scaled = static_cast<unsigned __int128>(rows) * cap / (d1 - d0);
                rows = std::max<uint64_t>(1, static_cast<uint64_t>(scaled));
                d1 = ends[rows - 1];
                if (d1 - d0 <= cap) break;
            }
            m = rows;
            // Moves the chunk end back, so the next chunk starts at the first row not handled
            // here.
            end = start + m;
            if (o.verbose)
                host.info("  Reduced chunk to " + grouped(m) + " kmers (data " + grouped(d1 - d0) +
                          " cells) to stay within memory cap");
            // Reached only when a single row holds more than cap cells, so the sub-window branch
            // always handles m == 1.
            if (d1 - d0 > cap) {
                if (o.verbose)
                    host.info("  Streaming " + std::to_string(m) + " kmer(s) with " + grouped(d1 - d0) +
                              " cells in sub-windows");
                sub_windows = true;
            }
        }

        // Rows must be ascending (a prefix's rows contiguous), and every code must fit kmer_size.
        for (uint64_t r = 0; r < m; ++r) {
            const uint64_t key = K[r];
            // last_key carries across chunks; equal keys pass. The first row of the whole input is
            // exempt from the check.
            if (key < last_key && (start + r) > 0)
                throw ValueError("indices_ds must be in ascending k-mer order: row " + std::to_string(start + r) +
                                 " has " + std::to_string(key) + " after " + std::to_string(last_key));
            // A prefix at or past n_prefixes means the code has bits above 2 * kmer_size.
            if (g.prefix_of(key) >= n_prefixes)
                throw ValueError("k-mer code " + std::to_string(key) + " of row " + std::to_string(start + r) +
                                 " has more than " + std::to_string(2 * o.kmer_size) + " bits (kmer_size " +
                                 std::to_string(o.kmer_size) + ")");
            last_key = key;
        }

        // An empty data range loads nothing, but rows with no cells still produce no pairs.
        if (d0 < d1 && !sub_windows) {
            const std::span<const uint32_t> D = source.data(d0, d1);
            if (D.size() != d1 - d0) bad_length("data_ds", D.size(), d1 - d0);
            for (uint64_t r = 0; r < m; ++r) {
                bucket.switch_to(g.prefix_of(K[r]));
                const uint32_t suffix = g.suffix_of(K[r]);
                // Offsets are rebased to the loaded span, which starts at d0.
                const uint64_t a = P[r] - d0, b = ends[r] - d0;
                for (uint64_t i = a; i < b; ++i) {
                    // kNoCell cannot be stored; the error reports the absolute data position.
                    if (D[i] == kNoCell) [[unlikely]] reserved_cell(d0 + i);
                    bucket.pairs.push_back({suffix, D[i]});
                }
            }
        } else if (sub_windows) {
            for (uint64_t ws = d0; ws < d1; ws += cap) {
                const uint64_t we = std::min<uint64_t>(d1, ws + cap);
                const std::span<const uint32_t> D = source.data(ws, we);
                if (D.size() != we - ws) bad_length("data_ds", D.size(), we - ws);
                for (uint64_t r = 0; r < m; ++r) {
                    bucket.switch_to(g.prefix_of(K[r]));
                    const uint32_t suffix = g.suffix_of(K[r]);
                    // Clips the row's range to this window; a row starting before the window reads
                    // from 0, and a row ending after it stops at the window size.
                    const uint64_t a = P[r] > ws ? P[r] - ws : 0;
                    const uint64_t b = std::min<uint64_t>(D.size(), ends[r] > ws ? ends[r] - ws : 0);
                    uint64_t i = a;
                    // The cap counts the whole bucket, including pairs of earlier rows with the
                    // same prefix; cells beyond it are skipped and counted as dropped.
                    for (; i < b && bucket.pairs.size() < cap; ++i) {
                        if (D[i] == kNoCell) [[unlikely]] reserved_cell(ws + i);
                        bucket.pairs.push_back({suffix, D[i]});
                    }
                    if (i < b) dropped += b - i;
                }
                // Gives the host a chance to stop between windows, since one oversized row can
                // take many windows.
                host.check_interrupt();
            }
        }

        const double now = wall_seconds();
        // Reports at most about every two seconds, and always after the last chunk.
        if (o.verbose && (now - last_report > 2.0 || end >= n_rows)) {
            const double elapsed = std::max(now - t0, 1e-9);
            host.info("  " + grouped(end) + "/" + grouped(n_rows) + " (" +
                      fixed(static_cast<double>(end) * 100.0 / static_cast<double>(n_rows), 1) + "%) " +
                      fixed(static_cast<double>(end) / 1000000.0 / elapsed, 2) + "M/s, " +
                      grouped(writer.counts().n_buckets_written) + " buckets, " +
                      grouped(writer.counts().n_kmers) + " kmers");
            last_report = now;
        }
        host.check_interrupt();
        start = end;
    }
    // The last prefix has no following switch, so without this flush its bucket would never be
    // written.
    bucket.flush();
    if (dropped != 0)
        host.warning("Conversion: dropped " + grouped(dropped) + " cells of k-mers whose bucket exceeded " +
                     grouped(cap) + " (suffix, cell) pairs");

    // The returned counts feed both the summary line and the result.
    const IndexCounts counts = writer.finish(o.n_cells);
    host.info("Conversion done: " + grouped(counts.n_kmers) + " kmers, " + grouped(counts.n_buckets_written) +
              " buckets (" + fixed(wall_seconds() - t0, 1) + "s)");
    // Sizes are shown in millions of bytes with one decimal.
    host.info("  PI:" + mb(file_size(path_join(output_dir, kPiFile))) +
              "MB Suf:" + mb(file_size(path_join(output_dir, kSuffixFile))) +
              "MB Data:" + mb(file_size(path_join(output_dir, kDataFile))) + "MB");
    return {counts.n_kmers, counts.n_buckets_written};
}

}  // namespace tesko
