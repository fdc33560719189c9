#include "indexes/write/chunk_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/text_format.hpp"

namespace tesko {

void sort_pairs(PairRecord* records, size_t n) {
    std::sort(records, records + n, [](const PairRecord& a, const PairRecord& b) { return a < b; });
}

void write_chunk_records(const PairRecord* records, size_t n, const std::string& path) {
    OutFile out(path, "Cannot open " + path);
    try {
        const uint64_t count = n;
        out.write_value(count);
        // Records are packed, so the array is the file body; write it in slices to keep each
        // fwrite call moderate.
        constexpr size_t kSlice = size_t{1} << 20;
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

// Copies the parallel arrays into records already partitioned by the top bits of the k-mer (a
// counting sort straight from the inputs, so no second record array is needed), then sorts each
// small partition. Same result as one comparison sort of all records, several times faster.
void copy_partitioned(const uint64_t* kmers, const uint32_t* cells, size_t n, PairRecord* out) {
    uint64_t all = 0;
    for (size_t i = 0; i < n; ++i) all |= kmers[i];
    const int used_bits = all ? 64 - __builtin_clzll(all) : 0;
    int part_bits = 8;
    while (part_bits < 20 && (size_t{256} << part_bits) < n) ++part_bits;  // ~256 records per partition
    const int shift = used_bits > part_bits ? used_bits - part_bits : 0;
    std::vector<uint64_t> starts((size_t{1} << part_bits) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++starts[(kmers[i] >> shift) + 1];
    for (size_t p = 1; p < starts.size(); ++p) starts[p] += starts[p - 1];
    std::vector<uint64_t> cursor(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < n; ++i) {
        PairRecord& r = out[cursor[kmers[i] >> shift]++];
        r.kmer = kmers[i];
        r.cell = cells[i];
    }
    for (size_t p = 0; p + 1 < starts.size(); ++p)
        if (starts[p + 1] - starts[p] > 1) sort_pairs(out + starts[p], starts[p + 1] - starts[p]);
}

}  // namespace

void write_sorted_chunk(const uint64_t* kmers, const uint32_t* cells, size_t n, const std::string& path,
                        Host& host) {
    const double t0 = wall_seconds();
    host.info("    Copying " + grouped(n) + " pairs...");
    // Default-initialised: every record is overwritten right away.
    std::unique_ptr<PairRecord[]> records(new PairRecord[n ? n : 1]);
    host.info("    Sorting " + grouped(n) + " pairs...");
    copy_partitioned(kmers, cells, n, records.get());
    host.info("    Sorted in " + fixed(wall_seconds() - t0, 1) + "s, writing to disk...");
    write_chunk_records(records.get(), n, path);
    host.info("    Chunk written in " + fixed(wall_seconds() - t0, 1) + "s total");
}

}  // namespace tesko
