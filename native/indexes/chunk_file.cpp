#include "indexes/chunk_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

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

void write_sorted_chunk(const uint64_t* kmers, const uint32_t* cells, size_t n, const std::string& path,
                        Host& host) {
    const double t0 = wall_seconds();
    host.info("    Copying " + grouped(n) + " pairs...");
    // Default-initialised: every record is overwritten right away.
    std::unique_ptr<PairRecord[]> records(new PairRecord[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) {
        records[i].kmer = kmers[i];
        records[i].cell = cells[i];
    }
    host.info("    Sorting " + grouped(n) + " pairs...");
    sort_pairs(records.get(), n);
    host.info("    Sorted in " + fixed(wall_seconds() - t0, 1) + "s, writing to disk...");
    write_chunk_records(records.get(), n, path);
    host.info("    Chunk written in " + fixed(wall_seconds() - t0, 1) + "s total");
}

}  // namespace tesko
