// FASTQ ingestion: reads become (k-mer code, cell) pairs, buffered and spilled as sorted chunk files
// into <output_dir>/_chunks, or built into the index at once when everything fits one buffer.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/host.hpp"
#include "fastq/fastq_reader.hpp"
#include "indexes/write/read_layout.hpp"

namespace tesko {

namespace barcodes {
class SpatialIndex;
}
class MoleculeIds;

// The reads of one run. Paired: read 2 gives the k-mers, read 1 the barcode. Bulk: only next_kmers.
// Implementations wrap the FASTQ parsers; exceptions they throw end the run unchanged.
class ReadInput {
public:
    virtual ~ReadInput() = default;
    // The next read's k-mer codes (read 2, or the bulk read); false after the last read.
    virtual bool next_kmers(std::vector<uint64_t>& out) = 0;
    // The next read 1's barcode code; false after the last read. Paired mode only. `unknown_at`
    // is barcodes::kNoUnknownBase, the position of the barcode's one unreadable base (its code
    // then holds an A there) or barcodes::kUnreadableBarcode; only barcode correction looks at it.
    virtual bool next_barcode(uint64_t& code, int& unknown_at) = 0;
    // The UMI code of the read 1 last returned by next_barcode: false when the input has no UMI
    // window, or when the UMI holds a non-base or lies beyond the end of the read.
    virtual bool umi(uint32_t& code) {
        (void)code;
        return false;
    }
    // Closes the input files. Ordinary close failures are ignored by the implementation; what it
    // still throws (an interrupt) ends the run.
    virtual void close() = 0;

    // Optional: the records themselves, for a run that reads k-mers, barcodes and UMIs on several
    // threads (IngestConfig::layout says where they are, and must say what the calls above give).
    // An input that has them says so with gives_records(); next_read2 and next_read1 return the
    // next record of read 2 (or of the bulk read) and of read 1, views valid until the next call for
    // the same file, and false after the last. They read the same files as the calls above.
    virtual bool gives_records() const { return false; }
    virtual bool next_read2(FastqRecord& rec) {
        (void)rec;
        return false;
    }
    virtual bool next_read1(FastqRecord& rec) {
        (void)rec;
        return false;
    }
};

// A barcode dictionary other than a native SpatialIndex: identifier of a barcode code, 0 when
// the code is not in the dictionary.
class BarcodeLookup {
public:
    virtual ~BarcodeLookup() = default;
    virtual uint32_t lookup(uint64_t code) = 0;
};

// What a run saw, for callers that ask. Paired mode: every pair is exact, corrected or dropped
// (ambiguous is the part of dropped whose barcode had several dictionary neighbours). Bulk mode:
// every read counts as exact.
struct IngestStats {
    uint64_t reads = 0;
    uint64_t exact = 0;
    uint64_t corrected = 0;
    uint64_t ambiguous = 0;
    uint64_t dropped = 0;
    uint64_t umi_unreadable = 0;  // part of dropped: a dictionary barcode but no readable UMI
    uint64_t kmer_pairs = 0;
    uint64_t chunks = 0;
    uint64_t read1_records = 0, read2_records = 0;  // paired mode; lower bounds when !records_exact
    bool records_exact = true;
    int built_l_prefix = -1;  // l_prefix of the index built in memory, -1 when none was
    // The file whose reading threw last (the one that ended a failed run): 0 none, 1 read 1, 2 read
    // 2 (or the bulk read).
    int failed_input = 0;
    // Kept reads per cell identifier, in order of first appearance; filled when count_cells is set.
    std::vector<std::pair<uint32_t, uint64_t>> cell_reads;
};

// Chooses the index layout once a run knows how many pairs it holds (a caller's sizing rule).
class LPrefixRule {
public:
    virtual ~LPrefixRule() = default;
    virtual int l_prefix_for(uint64_t pairs) = 0;
};

struct IngestConfig {
    std::string output_dir;
    int kmer_size = 24;
    int l_prefix = 12;
    uint64_t chunksize = 100000000;
    // Bytes for buffered pairs, 0 for none. When set it replaces chunksize: pairs stay in memory
    // while the buffer and the radix build's copy of it fit (kBytesPerBufferedPair each), so that
    // input within the budget is built at once and only larger input spills chunk files.
    uint64_t memory_budget = 0;
    // Chunks are sorted from the buffer in place of it (its pages given back as they are read), so
    // that a buffered pair costs kBytesPerCompactPair of memory_budget instead of
    // kBytesPerBufferedPair: twice the pairs stay in memory before a chunk is spilled. The chunks
    // and the index are those of the same spill threshold without it.
    bool compact_buffer = false;
    uint64_t n_report = 10000000;
    bool bulk = false;
    uint32_t bulk_cell = 0;                          // the cell of every bulk read
    const barcodes::SpatialIndex* spatial = nullptr;  // paired mode: barcode code -> cell
    BarcodeLookup* lookup = nullptr;                  // paired mode, when spatial is null
    int barcode_length = 0;      // bases of the barcode window; needed for correction
    int barcode_mismatches = 0;  // 0: exact barcodes only; 1: one mismatch corrected
    bool chunks_only = false;    // every pair goes to chunk files; no index is written here
    // When set and no chunk was spilled, the index is built at once with the l_prefix this rule
    // gives for the pairs held (chunks_only notwithstanding); l_prefix above is then unused.
    LPrefixRule* l_prefix_rule = nullptr;
    int build_threads = 1;       // threads of the in-memory build (the index is the same)
    // The in-memory build also writes "cell_list_offsets.bin" (every step-th cell list), 0: not.
    uint32_t cell_list_step = 0;
    // Threads that read the pairs (k-mers, barcodes, UMIs; the outcome is the same). More than one
    // needs an input that gives records and a native dictionary (or bulk input): a BarcodeLookup
    // may call into the caller's language, so those runs read on one thread.
    int read_threads = 1;
    ReadLayout layout;           // where the records hold k-mers, barcode and UMI (read_threads > 1)
    bool count_cells = false;    // fill IngestStats::cell_reads
    // Paired mode: when set, every kept read goes to the molecule of its (cell, UMI) and the index
    // stores molecule ids instead of cells; reads without a readable UMI are dropped.
    MoleculeIds* molecules = nullptr;
    std::string read1_name, read2_name;               // for messages
};

// Runs the read loop and the ending. Returns the chunk paths to merge, or an empty list when the
// index in output_dir is complete (radix build or empty index). With chunks_only the pairs left at
// the end always become a chunk and nothing else is written: the result lists every chunk, and
// is empty only when the run produced no pair. ValueError for chunksize or
// n_report of 0 and for an index geometry outside the limits, before any input is read.
// Reads whose barcode is not in a SpatialIndex are dropped; every barcode in it (identifier 0
// included) keeps its reads. With a BarcodeLookup, identifier 0 means absent. Log lines go to
// `host` (the root logger in Python). `stats`, when given, is filled as the run goes.
std::vector<std::string> ingest_reads(ReadInput& input, const IngestConfig& config, Host& host,
                                      IngestStats* stats = nullptr);

// Memory one buffered pair costs up to the end of the run: 12 bytes in the pair buffer and 12 in
// the sorted copy that the radix build or the chunk writer makes of it.
constexpr uint64_t kBytesPerBufferedPair = 24;
// The same with compact_buffer: the 12-byte chunk records, which replace the 8-byte k-mers as they
// are written, or the 10 bytes of the radix build's partition, which replace them the same way.
constexpr uint64_t kBytesPerCompactPair = 12;

// Buffered pairs at which a chunk is written: chunksize, or what memory_budget holds (at 24 bytes a
// pair, 12 with compact_buffer).
uint64_t spill_threshold(const IngestConfig& config);

// Checks the configuration values that do not need the input (same errors as ingest_reads).
void check_ingest_config(const IngestConfig& config);

}  // namespace tesko
