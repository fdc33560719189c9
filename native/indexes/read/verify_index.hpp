// Whole-index verification: the checksum manifest (when the caller has one) and the structure of
// every bucket, reporting the first problem with its file and bucket.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "indexes/read/prefix_index.hpp"

namespace tesko {

class Host;

struct ExpectedChecksum {
    std::string file;  // "pi.bin", "suffixes.bin" or "data.bin"
    uint64_t size;
    uint32_t crc32c;
};

struct VerifyOutcome {
    bool ok = true;
    std::string path;     // the file at fault
    int64_t bucket = -1;  // the bucket at fault, -1 when the problem is not a bucket's
    std::string message;
    uint64_t n_kmers = 0, n_cells = 0, n_buckets = 0;  // what was checked
};

// Checks every bucket, then every listed file's size and CRC-32C. Buckets: table entries consistent (an
// empty bucket has no data, blocks follow each other in bucket order and fill both files), suffix
// blocks decode under the varint rule with at least one strictly ascending suffix within l_suffix
// and counts of at least 1, and each data block holds exactly its lists of strictly ascending
// cells (never the reserved 0xFFFFFFFF). Reads every byte; checks for interrupts every 65,536
// buckets.
// When the index has "cell_list_offsets.bin", each bucket's entries are checked against its data
// block and, after the listed files, the sidecar against its own checksum.
// With structure false only the checksums are checked (one sequential read of each file).
VerifyOutcome verify_index(const PrefixIndex& index, const std::vector<ExpectedChecksum>& checksums, Host& host,
                           bool structure = true);

}  // namespace tesko
