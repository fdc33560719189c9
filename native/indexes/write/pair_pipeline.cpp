#include "indexes/write/pair_pipeline.hpp"

#include "barcodes/spatial_index.hpp"
#include "fastq/fastq_reader.hpp"
#include "indexes/write/fastq_ingestion.hpp"

namespace tesko {

namespace {

// A batch ends at this many pairs or bases, whichever comes first: large enough that handing it
// over costs little against reading it, small enough that a few per thread stay in the cache.
constexpr uint64_t kBatchPairs = 4096;
constexpr uint64_t kBatchBases = uint64_t{1} << 20;

void decode_guarded(const PairDecoding& d, PairBatch& b) {
    try {
        decode_batch(d, b);
    } catch (...) {
        b.error = std::current_exception();
    }
}

}  // namespace

void decode_batch(const PairDecoding& d, PairBatch& b) {
    b.kmers.clear();
    b.pairs.resize(b.n);
    const uint8_t* bases = b.bases.data();
    const ReadLayout& layout = d.layout;
    uint64_t at = 0;
    if (!d.paired) {
        for (uint64_t i = 0; i < b.n; ++i) {
            const uint64_t end = b.ends[i];
            layout.kmers(bases + at, end - at, b.kmers);
            b.pairs[i].kmer_end = b.kmers.size();
            at = end;
        }
        return;
    }
    const barcodes::SpatialIndex& dict = *d.dictionary;
    auto find = [&dict](uint64_t code, uint32_t& cell) { return dict.find(code, cell); };
    for (uint64_t i = 0; i < b.n; ++i) {
        DecodedPair& p = b.pairs[i];
        const uint64_t r2_end = b.ends[2 * i], r1_end = b.ends[2 * i + 1];
        int unknown_at = barcodes::kNoUnknownBase;
        layout.barcode(bases + r2_end, r1_end - r2_end, p.code, unknown_at);
        p.cell = 0;
        p.match = barcodes::match_barcode(p.code, d.barcode_length, unknown_at, d.barcode_mismatches, find, p.cell);
        const bool matched = p.match == barcodes::BarcodeMatch::exact || p.match == barcodes::BarcodeMatch::corrected;
        p.umi_ok = matched && layout.umi(bases + r2_end, r1_end - r2_end, p.umi);
        // Only the k-mers of pairs the run keeps are read.
        if (matched && (!layout.has_umi || p.umi_ok)) layout.kmers(bases + at, r2_end - at, b.kmers);
        p.kmer_end = b.kmers.size();
        at = r1_end;
    }
}

PairPipeline::PairPipeline(ReadInput& input, const PairDecoding& decoding, int workers)
    : input_(input), decoding_(decoding) {
    if (workers < 1) workers = 1;
    // Two batches per thread in flight, and more for the reader to fill meanwhile: on a busy machine
    // a worker may wait several milliseconds for a core while it holds the oldest batch, and the
    // calling thread goes on reading and decoding the later ones.
    const size_t n_slots = 2 * static_cast<size_t>(workers + 1) + 8;
    for (size_t i = 0; i < n_slots; ++i) {
        slots_.push_back(std::make_unique<PairBatch>());
        free_.push_back(slots_.back().get());
    }
    try {
        for (int t = 0; t < workers; ++t) workers_.emplace_back([this] { work(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& w : workers_) w.join();
        throw;
    }
}

PairPipeline::~PairPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& w : workers_) w.join();
}

void PairPipeline::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stop_ || !to_decode_.empty(); });
        if (stop_) return;
        PairBatch* b = to_decode_.front();
        to_decode_.pop_front();
        lock.unlock();
        decode_guarded(decoding_, *b);
        lock.lock();
        b->decoded = true;
        batch_decoded_.notify_one();
    }
}

// The next pairs of the input into b, until the batch is full, the input ends or reading fails.
// A pair is complete once both of its records were read; the reads stop at the first failure,
// exactly where a one-thread run stops.
void PairPipeline::read_batch(PairBatch& b) {
    b.bases.clear();
    b.ends.clear();
    b.n = 0;
    b.error = nullptr;
    b.decoded = false;
    FastqRecord rec;
    while (b.n < kBatchPairs && b.bases.size() < kBatchBases) {
        bool more = false;
        try {
            more = input_.next_read2(rec);
        } catch (...) {
            read_error = std::current_exception();
            input_done_ = true;
            return;
        }
        if (!more) {
            read2_more = false;
            input_done_ = true;
            return;
        }
        b.bases.insert(b.bases.end(), rec.seq, rec.seq + rec.seq_len);
        if (decoding_.paired) {
            const uint64_t r2_end = b.bases.size();
            try {
                more = input_.next_read1(rec);
            } catch (...) {
                read_error = std::current_exception();
                error_in_read1 = true;
                input_done_ = true;
                return;
            }
            if (!more) {
                read1_more = false;
                input_done_ = true;
                return;
            }
            b.bases.insert(b.bases.end(), rec.seq, rec.seq + rec.seq_len);
            b.ends.push_back(r2_end);
        }
        b.ends.push_back(b.bases.size());
        ++b.n;
    }
}

PairBatch* PairPipeline::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_) {
        free_.push_back(taken_);
        taken_ = nullptr;
    }
    for (;;) {
        if (!in_order_.empty() && in_order_.front()->decoded) {
            PairBatch* b = in_order_.front();
            in_order_.pop_front();
            taken_ = b;
            if (b->error) std::rethrow_exception(b->error);
            return b;
        }
        if (!input_done_ && !free_.empty()) {
            // Reading first, so that the workers never wait for input while a slot is free.
            PairBatch* b = free_.back();
            free_.pop_back();
            lock.unlock();
            read_batch(*b);
            lock.lock();
            if (b->n == 0) {
                free_.push_back(b);
                continue;
            }
            in_order_.push_back(b);
            to_decode_.push_back(b);
            work_ready_.notify_one();
            continue;
        }
        if (!to_decode_.empty()) {
            // Nothing to read or take: the calling thread decodes a batch itself rather than wait.
            PairBatch* b = to_decode_.front();
            to_decode_.pop_front();
            lock.unlock();
            decode_guarded(decoding_, *b);
            lock.lock();
            b->decoded = true;
            continue;
        }
        if (in_order_.empty()) return nullptr;  // every slot is free, so the input is done
        batch_decoded_.wait(lock);
    }
}

}  // namespace tesko
