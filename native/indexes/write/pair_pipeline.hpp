// Reading a run's pairs on several threads. The calling thread reads batches of records from the
// input (the only thread that touches it); worker threads, and the calling thread when it would
// otherwise wait, read the k-mers, barcodes and UMIs of a batch and match its barcodes; the calling
// thread takes the batches back in input order. What a run does with a pair therefore happens in
// the order of a one-thread run, whatever the timing of the workers.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "barcodes/barcode_correction.hpp"
#include "indexes/write/read_layout.hpp"

namespace tesko {

namespace barcodes {
class SpatialIndex;
}
class ReadInput;

// How the workers read a batch.
struct PairDecoding {
    ReadLayout layout;
    bool paired = true;                                 // false: bulk reads, k-mers only
    const barcodes::SpatialIndex* dictionary = nullptr;  // paired: barcode code -> cell
    int barcode_length = 0;
    int barcode_mismatches = 0;
};

// One pair as a worker read it. Paired mode: the barcode code and its match (cell set for exact
// and corrected), the UMI when one was readable. The k-mers of a pair whose barcode matched (all
// reads in bulk mode) end at kmer_end in the batch's k-mers; pairs without a match have none.
struct DecodedPair {
    uint64_t code = 0;
    uint64_t kmer_end = 0;
    uint32_t cell = 0;
    uint32_t umi = 0;
    barcodes::BarcodeMatch match = barcodes::BarcodeMatch::none;
    bool umi_ok = false;
};

// A batch of consecutive pairs: the reader's copy of their sequences, then the workers' results.
// Its buffers keep their capacity from batch to batch.
struct PairBatch {
    std::vector<uint8_t> bases;   // read 2 then read 1 (paired) of each pair, back to back
    std::vector<uint64_t> ends;   // per pair: end of read 2, then end of read 1 (paired) in bases
    uint64_t n = 0;               // complete pairs
    std::vector<uint64_t> kmers;
    std::vector<DecodedPair> pairs;
    std::exception_ptr error;     // a worker's failure (memory), raised when the batch is taken
    bool decoded = false;
};

// Reads k-mers, barcodes and UMIs of every pair of a batch.
void decode_batch(const PairDecoding& decoding, PairBatch& batch);

class PairPipeline {
public:
    // `workers` threads besides the calling one (at least 1). The input must give records.
    PairPipeline(ReadInput& input, const PairDecoding& decoding, int workers);
    PairPipeline(const PairPipeline&) = delete;
    PairPipeline& operator=(const PairPipeline&) = delete;
    ~PairPipeline();  // stops and joins the workers

    // The next batch in input order, nullptr after the last. The batch stays valid until the next
    // call. A failure of a worker is raised here, in its batch's place.
    PairBatch* next();

    // How the input ended, once next() returned nullptr: read_error is what reading threw (after
    // the pairs of every batch), error_in_read1 whether read 1 threw it; read2_more / read1_more
    // are false for the file that ended first (paired mode: read 2 first, then read 1).
    std::exception_ptr read_error;
    bool error_in_read1 = false;
    bool read2_more = true, read1_more = true;

private:
    void read_batch(PairBatch& b);
    void work();

    ReadInput& input_;
    const PairDecoding& decoding_;
    std::vector<std::unique_ptr<PairBatch>> slots_;
    std::vector<PairBatch*> free_;
    std::deque<PairBatch*> in_order_;  // read and not yet taken, oldest first
    std::deque<PairBatch*> to_decode_;  // read and not yet claimed by a decoder, oldest first
    PairBatch* taken_ = nullptr;
    bool input_done_ = false;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable work_ready_, batch_decoded_;
    std::vector<std::thread> workers_;
};

}  // namespace tesko
