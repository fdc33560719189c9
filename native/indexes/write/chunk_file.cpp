#include "indexes/write/chunk_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "common/code_sort.hpp"
#include "common/raw_vector.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"
#include "common/thread_team.hpp"
#include "indexes/write/page_release.hpp"
#include "indexes/write/radix_build.hpp"
#include "indexes/write/write_behind_file.hpp"

namespace tesko {

void write_chunk_records(const PairRecord* records, size_t n, const std::string& path) {
    WriteBehindFile out(path, "Cannot open " + path);
    out.write_behind();
    try {
        const uint64_t count = n;
        out.write_value(count);
        // Records are packed, so the array is the file body; write it in slices to keep each
        // write call moderate.
        constexpr size_t kSlice = size_t{1} << 22;
        for (size_t i = 0; i < n; i += kSlice)
            out.write(records + i, std::min(kSlice, n - i) * sizeof(PairRecord));
        out.close();
    } catch (...) {
        // A truncated chunk must not be mistaken for a complete one later. Only regular files are
        // removed: a device or pipe given as the path is not ours to delete.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());
        throw;
    }
}

namespace {

constexpr int kMaxPartBits = 20;

inline uint64_t low_bits_mask(int bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// Scratch for sorting the pairs of one partition as packed 64-bit codes.
struct PackScratch {
    RawVector<uint64_t> keys, out, tmp;
};

// Sorts the records of one partition, whose k-mers agree above bit `kmer_bits`, with the code
// sort: each record becomes the code (k-mer's low kmer_bits << cell_bits) | cell, which orders
// exactly like the record because the bits above kmer_bits are shared; the sorted codes are
// unpacked in place.
void sort_partition(PairRecord* r, size_t m, int kmer_bits, int cell_bits, PackScratch& s) {
    if (m < 2) return;
    const uint64_t high = r[0].kmer & ~low_bits_mask(kmer_bits);
    const uint64_t kmask = low_bits_mask(kmer_bits);
    const uint64_t cmask = low_bits_mask(cell_bits);
    if (s.keys.size() < m) {
        s.keys.resize(m);
        s.out.resize(m);
    }
    uint64_t* keys = s.keys.data();
    for (size_t i = 0; i < m; ++i) keys[i] = ((r[i].kmer & kmask) << cell_bits) | r[i].cell;
    uint64_t* out = s.out.data();
    sort_into(keys, m, out, [&] {
        if (s.tmp.size() < m) s.tmp.resize(m);
        return s.tmp.data();
    });
    for (size_t i = 0; i < m; ++i) {
        r[i].kmer = high | (out[i] >> cell_bits);
        r[i].cell = static_cast<uint32_t>(out[i] & cmask);
    }
}

// A thread's share of the pairs: [begin, end), and with cells as runs the runs [run_begin, run_end)
// that cover exactly those pairs.
struct PairSlice {
    size_t begin = 0, end = 0;
    uint64_t run_begin = 0, run_end = 0;
};

// Pairs as two parallel arrays; each(slice, f) calls f(k-mer, cell) for the slice's pairs in order.
struct ArrayPairs {
    const uint64_t* kmers;
    const uint32_t* cells;
    size_t n;

    std::vector<PairSlice> slices(int k) const {
        std::vector<PairSlice> s(static_cast<size_t>(k));
        for (int t = 0; t < k; ++t) s[t] = PairSlice{n * t / k, n * (t + 1) / k, 0, 0};
        return s;
    }
    template <class F>
    void each(const PairSlice& s, F&& f, bool) const {
        for (size_t i = s.begin; i < s.end; ++i) f(kmers[i], cells[i]);
    }
};

// An ingestion's buffer: k-mers with their cells as runs. each(slice, f, consume) with consume set
// gives the k-mer pages back as it reads them, whole pages inside the slice only, so that the
// records grow into the memory the k-mers leave.
struct RunPairs {
    uint64_t* kmers;
    const CellRun* runs;
    uint64_t n_runs;
    size_t n;

    std::vector<PairSlice> slices(int k) const {
        std::vector<PairSlice> s(static_cast<size_t>(k));
        uint64_t r = 0;
        size_t at = 0;
        for (int t = 0; t < k; ++t) {
            const size_t want = t + 1 == k ? n : n * (t + 1) / k;
            s[t].begin = at;
            s[t].run_begin = r;
            while (r < n_runs && (at < want || t + 1 == k)) at += runs[r++].n;
            s[t].end = at;
            s[t].run_end = r;
        }
        return s;
    }
    template <class F>
    void each(const PairSlice& s, F&& f, bool consume) const {
        size_t i = s.begin, released = s.begin;
        for (uint64_t r = s.run_begin; r < s.run_end; ++r) {
            const uint32_t cell = runs[r].cell;
            for (const size_t end = i + runs[r].n; i < end; ++i) f(kmers[i], cell);
            if (consume && i - released >= kReleaseEvery) {
                release_pages(kmers + released, kmers + i);
                released = i;
            }
        }
        if (consume) release_pages(kmers + released, kmers + i);
    }
};

// Partitions the pairs into out by the top bits of the k-mer (a counting sort straight from the
// source, so no second record array is needed), then sorts each partition with the code sort. The
// partition bits are at least those that the packed (k-mer, cell) codes cannot hold, and enough to
// keep the partitions, and so the scratch, a small share of the input. With threads > 1 every pass
// is shared: the input in consecutive slices (each thread with its own cursors into every
// partition), then the partitions; each partition is sorted whole, so the records are the same.
template <class Pairs>
void partition_and_sort(const Pairs& in, PairRecord* out, int threads = 1, bool consume = false) {
    const size_t n = in.n;
    const int team = n < (size_t{1} << 20) ? 1 : std::max(1, threads);
    const std::vector<PairSlice> slices = in.slices(team);
    std::vector<uint64_t> all_of(static_cast<size_t>(team), 0);
    std::vector<uint32_t> cells_of(static_cast<size_t>(team), 0);
    run_on_threads(team, [&](int t) {
        uint64_t all = 0;
        uint32_t all_cells = 0;
        in.each(slices[t], [&](uint64_t k, uint32_t c) {
            all |= k;
            all_cells |= c;
        }, false);
        all_of[t] = all;
        cells_of[t] = all_cells;
    });
    uint64_t all = 0;
    uint32_t all_cells = 0;
    for (int t = 0; t < team; ++t) {
        all |= all_of[t];
        all_cells |= cells_of[t];
    }
    const int used_bits = all ? 64 - __builtin_clzll(all) : 0;
    const int cell_bits = all_cells ? 32 - __builtin_clz(all_cells) : 0;
    // Partitions of about 2^20 records: few enough scatter targets for the partition pass to stream
    // (2^16-record ones made a 150 M-pair chunk 1.6x slower), small scratch for each sort.
    int part_bits = 0;
    while (part_bits < 16 && part_bits < used_bits && (size_t{1} << 20 << part_bits) < n) ++part_bits;
    // Wide k-mers with wide cells would need too many partitions to pack: those keep at most
    // 2^20 partitions and compare records instead.
    const bool packable = used_bits + cell_bits - 64 <= kMaxPartBits;
    part_bits = std::min(std::max(part_bits, used_bits + cell_bits - 64), kMaxPartBits);
    const int shift = used_bits - part_bits;
    auto part_of = [shift](uint64_t kmer) { return shift >= 64 ? uint64_t{0} : kmer >> shift; };
    const size_t n_parts = size_t{1} << part_bits;
    std::vector<std::vector<uint64_t>> cursor(static_cast<size_t>(team), std::vector<uint64_t>(n_parts, 0));
    run_on_threads(team, [&](int t) {
        uint64_t* const c = cursor[t].data();
        in.each(slices[t], [&](uint64_t k, uint32_t) { ++c[part_of(k)]; }, false);
    });
    // Thread t's records of partition p follow those of threads 0..t-1.
    std::vector<uint64_t> starts(n_parts + 1, 0);
    uint64_t sum = 0;
    for (size_t p = 0; p < n_parts; ++p) {
        starts[p] = sum;
        for (int t = 0; t < team; ++t) {
            const uint64_t m = cursor[t][p];
            cursor[t][p] = sum;
            sum += m;
        }
    }
    starts[n_parts] = sum;
    run_on_threads(team, [&](int t) {
        uint64_t* const c = cursor[t].data();
        in.each(slices[t], [&](uint64_t k, uint32_t cell) {
            PairRecord& r = out[c[part_of(k)]++];
            r.kmer = k;
            r.cell = cell;
        }, consume);
    });
    cursor.clear();
    // Partitions are independent: each thread takes the next one, with scratch of its own.
    std::atomic<size_t> next{0};
    run_on_threads(team, [&](int) {
        PackScratch scratch;
        for (size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < n_parts;) {
            PairRecord* r = out + starts[p];
            const size_t m = starts[p + 1] - starts[p];
            if (packable)
                sort_partition(r, m, shift, cell_bits, scratch);
            else if (m > 1)
                std::sort(r, r + m, [](const PairRecord& a, const PairRecord& b) { return a < b; });
        }
    });
}

// The four progress lines of a chunk write around the partition and sort of `in`.
template <class Pairs>
void sort_and_write_chunk(const Pairs& in, const std::string& path, Host& host, int threads, bool consume) {
    const size_t n = in.n;
    const double t0 = wall_seconds();
    host.info("    Copying " + grouped(n) + " pairs...");
    // Default-initialised: every record is overwritten right away.
    std::unique_ptr<PairRecord[]> records(new PairRecord[n ? n : 1]);
    host.info("    Sorting " + grouped(n) + " pairs...");
    partition_and_sort(in, records.get(), threads, consume);
    host.info("    Sorted in " + fixed(wall_seconds() - t0, 1) + "s, writing to disk...");
    write_chunk_records(records.get(), n, path);
    host.info("    Chunk written in " + fixed(wall_seconds() - t0, 1) + "s total");
}

}  // namespace

void sort_pairs(PairRecord* records, size_t n) {
    if (n < 2) return;
    // The partition pass reads a source other than its output: a copy of the records, split into
    // the two arrays it reads.
    RawVector<uint64_t> kmers(n);
    RawVector<uint32_t> cells(n);
    for (size_t i = 0; i < n; ++i) {
        kmers[i] = records[i].kmer;
        cells[i] = records[i].cell;
    }
    partition_and_sort(ArrayPairs{kmers.data(), cells.data(), n}, records);
}

void write_sorted_chunk(const uint64_t* kmers, const uint32_t* cells, size_t n, const std::string& path,
                        Host& host, int threads) {
    sort_and_write_chunk(ArrayPairs{kmers, cells, n}, path, host, threads, false);
}

void write_sorted_chunk_consuming(uint64_t* kmers, const CellRun* runs, uint64_t n_runs, size_t n,
                                  const std::string& path, Host& host, int threads) {
    uint64_t covered = 0;
    for (uint64_t r = 0; r < n_runs; ++r) covered += runs[r].n;
    if (covered != n)
        throw ValueError("cell runs cover " + std::to_string(covered) + " pairs, not " + std::to_string(n));
    sort_and_write_chunk(RunPairs{kmers, runs, n_runs, n}, path, host, threads, true);
}

}  // namespace tesko
