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

// Partitions the pairs kmers(i), cells(i) into out by the top bits of the k-mer (a stable counting
// sort straight from the source, so no second record array is needed), then sorts each partition
// with the code sort. The partition bits are at least those that the packed (k-mer, cell) codes
// cannot hold, and enough to keep the partitions, and so the scratch, a small share of the input.
template <class Kmer, class Cell>
void partition_and_sort(Kmer kmer_at, Cell cell_at, size_t n, PairRecord* out, int threads = 1) {
    uint64_t all = 0;
    uint32_t all_cells = 0;
    for (size_t i = 0; i < n; ++i) {
        all |= kmer_at(i);
        all_cells |= cell_at(i);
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
    std::vector<uint64_t> starts((size_t{1} << part_bits) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++starts[part_of(kmer_at(i)) + 1];
    for (size_t p = 1; p < starts.size(); ++p) starts[p] += starts[p - 1];
    {
        std::vector<uint64_t> cursor(starts.begin(), starts.end() - 1);
        for (size_t i = 0; i < n; ++i) {
            PairRecord& r = out[cursor[part_of(kmer_at(i))]++];
            r.kmer = kmer_at(i);
            r.cell = cell_at(i);
        }
    }
    // Partitions are independent: each thread takes the next one, with scratch of its own.
    const size_t n_parts = starts.size() - 1;
    std::atomic<size_t> next{0};
    const int team = n < (size_t{1} << 20) ? 1 : std::max(1, threads);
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

}  // namespace

void sort_pairs(PairRecord* records, size_t n) {
    if (n < 2) return;
    // The partition pass reads a source other than its output: a copy of the records.
    RawVector<PairRecord> copy(records, records + n);
    const PairRecord* c = copy.data();
    partition_and_sort([c](size_t i) { return c[i].kmer; }, [c](size_t i) { return c[i].cell; }, n, records);
}

void write_sorted_chunk(const uint64_t* kmers, const uint32_t* cells, size_t n, const std::string& path,
                        Host& host, int threads) {
    const double t0 = wall_seconds();
    host.info("    Copying " + grouped(n) + " pairs...");
    // Default-initialised: every record is overwritten right away.
    std::unique_ptr<PairRecord[]> records(new PairRecord[n ? n : 1]);
    host.info("    Sorting " + grouped(n) + " pairs...");
    partition_and_sort([kmers](size_t i) { return kmers[i]; }, [cells](size_t i) { return cells[i]; }, n,
                       records.get(), threads);
    host.info("    Sorted in " + fixed(wall_seconds() - t0, 1) + "s, writing to disk...");
    write_chunk_records(records.get(), n, path);
    host.info("    Chunk written in " + fixed(wall_seconds() - t0, 1) + "s total");
}

}  // namespace tesko
