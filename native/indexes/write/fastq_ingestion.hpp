// FASTQ ingestion: reads become (k-mer code, cell) pairs, buffered and spilled as sorted chunk files
// into <output_dir>/_chunks, or built into the index at once when everything fits one buffer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/host.hpp"

namespace tesko {

namespace barcodes {
class SpatialIndex;
}

// The reads of one run. Paired: read 2 gives the k-mers, read 1 the barcode. Bulk: only next_kmers.
// Implementations wrap the FASTQ parsers; exceptions they throw end the run unchanged.
class ReadInput {
public:
    virtual ~ReadInput() = default;
    // The next read's k-mer codes (read 2, or the bulk read); false after the last read.
    virtual bool next_kmers(std::vector<uint64_t>& out) = 0;
    // The next read 1's barcode code; false after the last read. Paired mode only.
    virtual bool next_barcode(uint64_t& code) = 0;
    // Closes the input files. Ordinary close failures are ignored by the implementation; what it
    // still throws (an interrupt) ends the run.
    virtual void close() = 0;
};

struct IngestConfig {
    std::string output_dir;
    int kmer_size = 24;
    int l_prefix = 12;
    uint64_t chunksize = 100000000;
    uint64_t n_report = 10000000;
    bool bulk = false;
    uint32_t bulk_cell = 0;                          // the cell of every bulk read
    const barcodes::SpatialIndex* spatial = nullptr;  // paired mode: barcode code -> cell
    std::string read1_name, read2_name;               // for messages
};

// Runs the read loop and the ending. Returns the chunk paths to merge, or an empty list when the
// index in output_dir is complete (radix build or empty index). ValueError for chunksize or
// n_report of 0 and for an index geometry outside the limits, before any input is read.
// Reads whose barcode is not in the dictionary are dropped; every barcode in it (identifier 0
// included) keeps its reads. Log lines go to `host` (the root logger in Python).
std::vector<std::string> ingest_reads(ReadInput& input, const IngestConfig& config, Host& host);

// Checks the configuration values that do not need the input (same errors as ingest_reads).
void check_ingest_config(const IngestConfig& config);

}  // namespace tesko
