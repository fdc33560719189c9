#include "indexes/write/fastq_ingestion.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "barcodes/barcode_correction.hpp"
#include "barcodes/code_map.hpp"
#include "barcodes/spatial_index.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/raw_vector.hpp"
#include "common/text_format.hpp"
#include "indexes/write/index_writer.hpp"
#include "indexes/write/molecule_ids.hpp"
#include "indexes/write/chunk_file.hpp"
#include "indexes/write/pair_pipeline.hpp"
#include "indexes/format/index_format.hpp"
#include "indexes/write/radix_build.hpp"

namespace tesko {

namespace {

constexpr uint64_t kInitialPairs = 50000000;
// Room beyond the spill threshold for the read that crosses it, so that a buffer at the threshold
// does not double.
constexpr uint64_t kCrossingSlack = 65536;

// A growable array of trivial elements on malloc/realloc: a large block grows by remapping its
// pages instead of copying them, so growing never holds the old and the new array at once.
template <class T>
class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowArray() = default;
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    ~GrowArray() { std::free(data_); }

    void reserve(uint64_t cap) {
        if (cap <= cap_) return;
        void* p = std::realloc(data_, cap * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        cap_ = cap;
    }
    uint64_t size() const { return size_; }
    uint64_t capacity() const { return cap_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    // Room for n more elements must have been reserved.
    void append(const T* src, uint64_t n) {
        std::memcpy(data_ + size_, src, n * sizeof(T));
        size_ += n;
    }
    void clear() { size_ = 0; }
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = cap_ = 0;
    }

private:
    T* data_ = nullptr;
    uint64_t size_ = 0, cap_ = 0;
};

// The buffered pairs: their k-mers, and their cells as one run per read (all k-mers of a read
// share its cell), 8 bytes a pair instead of 12. The k-mers grow by doubling, but never far beyond
// the spill threshold.
class PairBuffer {
public:
    explicit PairBuffer(uint64_t threshold) : threshold_(threshold) { grow(std::min(kInitialPairs, limit())); }

    void append(const uint64_t* kmers, uint64_t n, uint32_t cell) {
        if (n == 0) return;
        const uint64_t need = kmers_.size() + n;
        if (need > kmers_.capacity()) grow(std::max<uint64_t>(need, std::min(2 * kmers_.capacity(), limit())));
        kmers_.append(kmers, n);
        if (runs_.size() == runs_.capacity()) runs_.reserve(std::max<uint64_t>(1024, 2 * runs_.capacity()));
        const CellRun run{cell, static_cast<uint32_t>(n)};
        runs_.append(&run, 1);
    }

    uint64_t size() const { return kmers_.size(); }
    // Sets the cell of run `run` (appended with a placeholder whose cell was not known yet).
    void set_cell(uint64_t run, uint32_t cell) { runs_.data()[run].cell = cell; }
    uint64_t* kmers() { return kmers_.data(); }
    const CellRun* runs() const { return runs_.data(); }
    uint64_t n_runs() const { return runs_.size(); }
    // The cells one per pair, for a chunk file.
    RawVector<uint32_t> spelled_cells() const {
        RawVector<uint32_t> cells(kmers_.size());
        spell_cells(runs_.data(), runs_.size(), cells.data());
        return cells;
    }
    void clear() {  // capacity kept for the next chunk
        kmers_.clear();
        runs_.clear();
    }
    void release() {
        kmers_.release();
        runs_.release();
    }

private:
    uint64_t limit() const { return threshold_ + kCrossingSlack; }
    void grow(uint64_t cap) { kmers_.reserve(cap); }
    uint64_t threshold_;
    GrowArray<uint64_t> kmers_;
    GrowArray<CellRun> runs_;
};

[[noreturn]] void reserved_cell(uint64_t code) {
    throw ValueError("barcode code " + std::to_string(code) +
                     " has the identifier 4294967295, which is reserved and cannot be indexed");
}

std::string chunk_name(uint64_t number) { return "chunk_" + std::to_string(number) + ".bin"; }

}  // namespace

uint64_t spill_threshold(const IngestConfig& c) {
    if (c.memory_budget == 0) return c.chunksize;
    return std::max<uint64_t>(1, c.memory_budget / (c.compact_buffer ? kBytesPerCompactPair : kBytesPerBufferedPair));
}

void check_ingest_config(const IngestConfig& c) {
    if (c.chunksize == 0) throw ValueError("chunksize must be positive");
    if (c.n_report == 0) throw ValueError("n_report must be positive");
    check_geometry(c.kmer_size, c.l_prefix, c.kmer_size - c.l_prefix, false);
    if (!c.bulk && !c.spatial && !c.lookup) throw ValueError("paired input needs a barcode dictionary");
    if (c.bulk && c.bulk_cell == kNoCell) throw ValueError("cell identifier 4294967295 is reserved");
    if (c.bulk && c.molecules) throw ValueError("bulk input has no UMIs: molecules need paired input");
    if (c.barcode_mismatches < 0 || c.barcode_mismatches > 1)
        throw ValueError("barcode_mismatches must be 0 or 1, got " + std::to_string(c.barcode_mismatches));
    if (c.barcode_mismatches > 0 && (c.barcode_length < 1 || c.barcode_length > 32))
        throw ValueError("barcode correction needs a barcode window of 1 to 32 bases, got " +
                         std::to_string(c.barcode_length));
}

namespace {

// Reads whose molecule id is looked up in batches: the slots of a batch are prefetched first, so
// that their cache misses overlap instead of following one another. Ids come out in read order,
// the same as one lookup per read.
class PendingMolecules {
public:
    static constexpr size_t kBatch = 64;
    static constexpr uint64_t kNoRun = UINT64_MAX;

    explicit PendingMolecules(MoleculeIds* ids) : ids_(ids) {}
    bool on() const { return ids_ != nullptr; }
    bool full() const { return items_.size() >= kBatch; }

    // A read of (cell, umi) with n_kmers k-mers whose run in the buffer is `run` (kNoRun: none).
    void add(uint32_t cell, uint32_t umi, uint64_t n_kmers, uint64_t run) {
        const uint64_t key = MoleculeIds::key_of(cell, umi);
        ids_->prefetch(key);
        items_.push_back(Item{key, n_kmers, run});
    }

    void resolve(PairBuffer& buffer) {
        for (const Item& it : items_) {
            const uint32_t id = ids_->add_read(it.key, it.n_kmers);
            if (it.run != kNoRun) buffer.set_cell(it.run, id);
        }
        items_.clear();
    }

private:
    struct Item {
        uint64_t key, n_kmers, run;
    };
    MoleculeIds* ids_;
    std::vector<Item> items_;
};

// Kept reads per cell, for the statistics.
class CellCounter {
public:
    explicit CellCounter(bool on) : on_(on), counts_(barcodes::make_code_container<barcodes::CodeMap<uint64_t>>()) {}
    void add(uint32_t cell) {
        if (on_) ++counts_[cell];
    }
    void copy_to(IngestStats& s) const {
        s.cell_reads.clear();
        s.cell_reads.reserve(counts_.size());
        for (const auto& [cell, n] : counts_) s.cell_reads.emplace_back(static_cast<uint32_t>(cell), n);
    }

private:
    bool on_;
    barcodes::CodeMap<uint64_t> counts_;
};

// One run of the ingestion, in named steps: read the pairs (paired with one kind of dictionary, or
// bulk) into the buffer, spilling sorted chunks when it fills, then finish with the last chunk, an
// index built at once, or an empty index.
class Ingestion {
public:
    Ingestion(ReadInput& input, const IngestConfig& c, Host& host, IngestStats& st, bool count_cells)
        : input_(input), c_(c), host_(host), st_(st), cell_counter_(count_cells), spill_at_(spill_threshold(c)),
          buffer_(spill_at_), pending_(c.molecules), chunk_dir_(path_join(c.output_dir, "_chunks")) {
        last_report_ = wall_seconds();
        make_dirs(chunk_dir_);
    }

    std::vector<std::string> run() {
        try {
            read_all();
        } catch (...) {
            sync_stats();
            try {
                input_.close();
            } catch (...) {
            }
            throw;
        }
        pending_.resolve(buffer_);
        sync_stats();
        host_.info("Read " + grouped(read_count_) + " sequences total, " + grouped(buffer_.size() + written_) +
                   " pairs, " + std::to_string(chunks_.size()) + " chunks written");
        input_.close();
        return finish();
    }

private:
    void read_all() {
        if (c_.read_threads > 1 && input_.gives_records() && (c_.bulk || c_.spatial)) {
            read_parallel();
        } else if (c_.bulk) {
            read_bulk();
        } else if (c_.spatial) {
            // Identifier 0 is a real barcode in coordinate-based dictionaries: membership decides.
            const barcodes::SpatialIndex& dict = *c_.spatial;
            read_paired([&dict](uint64_t code, uint32_t& cell) { return dict.find(code, cell); });
        } else {
            BarcodeLookup& dict = *c_.lookup;
            read_paired([&dict](uint64_t code, uint32_t& cell) {
                cell = dict.lookup(code);
                return cell != 0;
            });
        }
    }

    // Keeps the caller's view current even when the run ends with an exception.
    void sync_stats() {
        st_.reads = read_count_;
        st_.dropped = c_.bulk ? 0 : read_count_ - st_.exact - st_.corrected;
        st_.kmer_pairs = written_ + buffer_.size();
        st_.chunks = chunks_.size();
        cell_counter_.copy_to(st_);
    }

    void write_chunk(const std::string& message) {
        const std::string path = path_join(chunk_dir_, chunk_name(chunks_.size()));
        host_.info(message);
        host_.progress(Phase::writing_chunk, chunks_.size() + 1, 0);
        if (c_.compact_buffer)
            write_sorted_chunk_consuming(buffer_.kmers(), buffer_.runs(), buffer_.n_runs(), buffer_.size(), path,
                                         host_, c_.build_threads);
        else
            write_sorted_chunk(buffer_.kmers(), buffer_.spelled_cells().data(), buffer_.size(), path, host_,
                               c_.build_threads);
        chunks_.push_back(path);
    }

    // The buffer is full: its pairs go to a chunk and it starts again.
    void spill() {
        pending_.resolve(buffer_);
        written_ += buffer_.size();
        write_chunk("  Writing chunk " + std::to_string(chunks_.size()) + " (" + grouped(buffer_.size()) +
                    " pairs, total " + grouped(written_) + ")");
        last_report_ = wall_seconds();
        buffer_.clear();
    }

    // At every n_report-th read: the progress line (only for reads that were kept, as the line
    // reports kept pairs), and in any case a chance to stop.
    void progress(bool kept) {
        if (read_count_ % c_.n_report != 0) return;
        if (kept) {
            const double now = wall_seconds();
            const double elapsed = now - last_report_;
            if (elapsed > 0)
                host_.info("  Read " + grouped(read_count_) + " seqs, " + grouped(buffer_.size() + written_) +
                           " total pairs (" +
                           grouped(static_cast<uint64_t>(static_cast<double>(c_.n_report) / elapsed + 0.5)) +
                           " reads/s)");
            last_report_ = now;
        }
        host_.progress(Phase::reading, read_count_, 0);
        host_.check_interrupt();
    }

    // A call that reads `file` (1: read 1, 2: read 2): its failure is recorded as that file's.
    template <class Read>
    bool read_from(int file, Read&& read) {
        try {
            return read();
        } catch (...) {
            st_.failed_input = file;
            throw;
        }
    }

    void read_bulk() {
        while (read_from(2, [&] { return input_.next_kmers(kmers_); })) keep_bulk(kmers_.data(), kmers_.size());
    }

    void keep_bulk(const uint64_t* kmers, uint64_t n) {
        buffer_.append(kmers, n, c_.bulk_cell);
        if (buffer_.size() >= spill_at_) spill();
        ++read_count_;
        ++st_.exact;
        cell_counter_.add(c_.bulk_cell);
        progress(true);
    }

    // The pairs read on several threads and taken back here in input order, each treated as the
    // one-thread loops treat it: the same buffer, chunks, molecule ids, statistics and messages.
    void read_parallel() {
        PairDecoding decoding;
        decoding.layout = c_.layout;
        decoding.paired = !c_.bulk;
        decoding.dictionary = c_.spatial;
        decoding.barcode_length = c_.barcode_length;
        decoding.barcode_mismatches = c_.barcode_mismatches;
        PairPipeline pipeline(input_, decoding, c_.read_threads - 1);
        while (PairBatch* b = pipeline.next()) {
            const uint64_t* kmers = b->kmers.data();
            uint64_t start = 0;
            for (uint64_t i = 0; i < b->n; ++i) {
                const DecodedPair& p = b->pairs[i];
                if (c_.bulk)
                    keep_bulk(kmers + start, p.kmer_end - start);
                else
                    take_pair(p.match, p.code, p.cell, p.umi_ok, p.umi, kmers + start, p.kmer_end - start);
                start = p.kmer_end;
            }
        }
        if (pipeline.read_error) {
            st_.failed_input = pipeline.error_in_read1 ? 1 : 2;
            std::rethrow_exception(pipeline.read_error);
        }
        if (!c_.bulk) {
            uint64_t code = 0;
            int unknown_at = barcodes::kNoUnknownBase;
            check_lanes_end_together(pipeline.read1_more, pipeline.read2_more, code, unknown_at);
        }
    }

    // Paired reads, for one kind of dictionary: find(code, cell) is true when code is in it.
    template <class Find>
    void read_paired(Find&& find) {
        uint64_t code = 0;
        int unknown_at = barcodes::kNoUnknownBase;
        bool r2_more = false, r1_more = false;
        for (;;) {
            r2_more = read_from(2, [&] { return input_.next_kmers(kmers_); });
            if (!r2_more) break;
            r1_more = read_from(1, [&] { return input_.next_barcode(code, unknown_at); });
            if (!r1_more) break;
            uint32_t cell = 0;
            const barcodes::BarcodeMatch m =
                barcodes::match_barcode(code, c_.barcode_length, unknown_at, c_.barcode_mismatches, find, cell);
            uint32_t umi = 0;
            const bool umi_ok = pending_.on() && (m == barcodes::BarcodeMatch::exact ||
                                                  m == barcodes::BarcodeMatch::corrected) && input_.umi(umi);
            take_pair(m, code, cell, umi_ok, umi, kmers_.data(), kmers_.size());
        }
        check_lanes_end_together(r1_more, r2_more, code, unknown_at);
    }

    // A pair whose barcode was matched (and whose UMI was read when it matched and molecules are
    // on): counted, and kept or dropped.
    void take_pair(barcodes::BarcodeMatch m, uint64_t code, uint32_t cell, bool umi_ok, uint32_t umi,
                   const uint64_t* kmers, uint64_t n_kmers) {
        ++read_count_;
        bool kept = m == barcodes::BarcodeMatch::exact || m == barcodes::BarcodeMatch::corrected;
        if (kept && pending_.on() && !umi_ok) {
            ++st_.umi_unreadable;
            kept = false;
        }
        if (kept) {
            keep(code, cell, umi, m == barcodes::BarcodeMatch::exact, kmers, n_kmers);
        } else if (m == barcodes::BarcodeMatch::ambiguous) {
            ++st_.ambiguous;
        }
        progress(kept);
    }

    // A read whose barcode (and UMI) were read: its k-mers join the buffer under its cell, or under
    // its molecule, whose id comes with the next batch of lookups.
    void keep(uint64_t code, uint32_t cell, uint32_t umi, bool exact, const uint64_t* kmers, uint64_t n_kmers) {
        if (cell == kNoCell) reserved_cell(code);
        if (exact)
            ++st_.exact;
        else
            ++st_.corrected;
        cell_counter_.add(cell);
        if (pending_.on()) {
            pending_.add(cell, umi, n_kmers, n_kmers == 0 ? PendingMolecules::kNoRun : buffer_.n_runs());
            buffer_.append(kmers, n_kmers, 0);
            if (pending_.full()) pending_.resolve(buffer_);
        } else {
            buffer_.append(kmers, n_kmers, cell);
        }
        if (buffer_.size() >= spill_at_) spill();
    }

    // One file ended before the other: count what the longer one still holds, so that the
    // warning can name both lengths. The count is best effort: the tail is not indexed, so a
    // malformed record there only makes the count a lower bound.
    void check_lanes_end_together(bool r1_more, bool r2_more, uint64_t& code, int& unknown_at) {
        auto drain = [&](auto next) {
            uint64_t n = 0;
            bool complete = true;
            for (;;) {
                bool more = false;
                try {
                    more = next();
                } catch (const std::exception&) {
                    complete = false;
                    break;
                }
                if (!more) break;
                if (++n % c_.n_report == 0) host_.check_interrupt();
            }
            return std::pair<uint64_t, bool>(n, complete);
        };
        uint64_t r1_total = read_count_, r2_total = read_count_;
        bool exact = true;
        if (!r2_more) {
            auto [n, complete] = drain([&] { return read_from(1, [&] { return input_.next_barcode(code, unknown_at); }); });
            r1_total += n;
            exact = complete;
        } else if (!r1_more) {
            auto [n, complete] = drain([&] { return read_from(2, [&] { return input_.next_kmers(kmers_); }); });
            r2_total += 1 + n;
            exact = complete;
        }
        st_.read1_records = r1_total;
        st_.read2_records = r2_total;
        st_.records_exact = exact;
        if (r1_total != r2_total || !exact)
            host_.warning("Read 1 (" + c_.read1_name + ") has " + (exact ? "" : "at least ") + grouped(r1_total) +
                          " records but read 2 (" + c_.read2_name + ") has " + (exact ? "" : "at least ") +
                          grouped(r2_total) + "; only the first " + grouped(read_count_) + " pairs were used");
    }

    // What the buffer still holds becomes the last chunk, or (nothing spilled) the index at once;
    // with no pair at all, an empty index unless only chunks were asked for.
    std::vector<std::string> finish() {
        const bool build_here = chunks_.empty() && (!c_.chunks_only || c_.l_prefix_rule);
        if (buffer_.size() > 0 && !build_here) {
            write_chunk("  Writing final chunk " + std::to_string(chunks_.size()) + " (" + grouped(buffer_.size()) +
                        " pairs)");
            st_.chunks = chunks_.size();
            buffer_.release();
            host_.info("Written " + std::to_string(chunks_.size()) + " chunks - will merge");
            return chunks_;
        }
        if (buffer_.size() > 0) {
            build_at_once();
            return {};
        }
        buffer_.release();
        if (!chunks_.empty()) {
            host_.info("Written " + std::to_string(chunks_.size()) + " chunks - will merge");
            return chunks_;
        }
        if (!c_.chunks_only) write_empty_index(c_.output_dir, c_.kmer_size, c_.l_prefix, c_.kmer_size - c_.l_prefix, 0);
        return {};
    }

    void build_at_once() {
        int l_prefix = c_.l_prefix;
        if (c_.l_prefix_rule) {
            l_prefix = c_.l_prefix_rule->l_prefix_for(buffer_.size());
            check_geometry(c_.kmer_size, l_prefix, c_.kmer_size - l_prefix, false);
        }
        host_.info("Single chunk with " + grouped(buffer_.size()) + " pairs - using radix build");
        build_index_radix_consuming(buffer_.kmers(), buffer_.runs(), buffer_.n_runs(), buffer_.size(), c_.output_dir,
                                    c_.kmer_size, l_prefix, host_, c_.build_threads, c_.cell_list_step);
        st_.built_l_prefix = l_prefix;
        buffer_.release();
    }

    ReadInput& input_;
    const IngestConfig& c_;
    Host& host_;
    IngestStats& st_;
    CellCounter cell_counter_;
    const uint64_t spill_at_;
    PairBuffer buffer_;
    PendingMolecules pending_;
    const std::string chunk_dir_;
    std::vector<uint64_t> kmers_;
    std::vector<std::string> chunks_;
    uint64_t written_ = 0;
    uint64_t read_count_ = 0;
    double last_report_ = 0;
};

}  // namespace

std::vector<std::string> ingest_reads(ReadInput& input, const IngestConfig& c, Host& host, IngestStats* stats_out) {
    check_ingest_config(c);
    IngestStats local_stats;
    IngestStats& st = stats_out ? *stats_out : local_stats;
    st = IngestStats{};
    return Ingestion(input, c, host, st, c.count_cells && stats_out).run();
}

}  // namespace tesko
