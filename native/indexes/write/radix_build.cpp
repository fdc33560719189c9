#include "indexes/write/radix_build.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <type_traits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/raw_vector.hpp"
#include "common/text_format.hpp"
#include "common/thread_team.hpp"
#include "indexes/write/index_writer.hpp"
#include "indexes/write/page_release.hpp"

namespace tesko {

namespace {

constexpr uint64_t kProgressEvery = 500000;  // prefixes between progress checkpoints
constexpr double kProgressSeconds = 5.0;

[[noreturn]] __attribute__((noinline, cold)) void bad_kmer(uint64_t i, uint64_t code, int kmer_size) {
    throw ValueError("k-mer code " + std::to_string(code) + " at position " + std::to_string(i) +
                     " does not fit kmer_size=" + std::to_string(kmer_size) + " (must be below 4^" +
                     std::to_string(kmer_size) + ")");
}

[[noreturn]] __attribute__((noinline, cold)) void bad_cell(uint64_t i) {
    throw ValueError("cell identifier 4294967295 (0xFFFFFFFF) at position " + std::to_string(i) +
                     " is reserved and cannot be stored");
}

inline uint64_t pack(uint32_t suffix, uint32_t cell) { return (uint64_t{suffix} << 32) | cell; }

// Insertion sort, linear for the few inversions of a nearly sorted bucket, until it has moved 8
// keys per key; then a general sort finishes it.
inline void insertion_sort(uint64_t* b, size_t n) {
    size_t budget = 8 * n;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t k = b[i];
        size_t j = i;
        while (j > 0 && b[j - 1] > k) {
            b[j] = b[j - 1];
            --j;
            if (--budget == 0) {
                b[j] = k;
                std::sort(b, b + n);
                return;
            }
        }
        b[j] = k;
    }
}

constexpr size_t kSmallBucket = 8;
constexpr int kMaxDigitBits = 12;

// Buckets are tiny at the usual prefix lengths (about one pair each, sizes at random), so sorting
// must not branch on the size: buckets of one or two pairs are ordered by a min/max of their ends
// (for one pair both ends are the same slot). Up to kSmallBucket pairs take insertion sort on the
// packed (suffix, cell) integers. Larger ones (many pairs per prefix) are first ordered by one
// counting pass over the top bits in which their keys differ, inside the cache, which leaves
// insertion sort few inversions to repair; quadratic insertion sort of random keys is avoided.
// `tmp` holds n keys and `counts` 2^kMaxDigitBits counters.
inline void sort_bucket(uint64_t* b, size_t n, uint64_t* tmp, uint32_t* counts) {
    if (n <= 2) [[likely]] {
        const uint64_t x = b[0], y = b[n - 1];
        b[0] = std::min(x, y);
        b[n - 1] = std::max(x, y);
        return;
    }
    if (n > kSmallBucket) {
        uint64_t lo = b[0], hi = b[0];
        for (size_t i = 1; i < n; ++i) {
            lo = std::min(lo, b[i]);
            hi = std::max(hi, b[i]);
        }
        if (lo == hi) return;
        // Keys within [lo, hi] share every bit above the highest one where lo and hi differ.
        const int top = 64 - __builtin_clzll(lo ^ hi);
        const int bits = std::min({top, kMaxDigitBits, 64 - __builtin_clzll(static_cast<uint64_t>(n))});
        const int shift = top - bits;
        const uint32_t dmask = (uint32_t{1} << bits) - 1;
        std::fill_n(counts, size_t{1} << bits, 0u);
        for (size_t i = 0; i < n; ++i) ++counts[(b[i] >> shift) & dmask];
        uint32_t sum = 0;
        for (size_t d = 0; d <= dmask; ++d) {
            const uint32_t c = counts[d];
            counts[d] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) tmp[counts[(b[i] >> shift) & dmask]++] = b[i];
        std::copy(tmp, tmp + n, b);
    }
    insertion_sort(b, n);
}

}  // namespace

// Prefixes are partitioned in two levels so that every counting table and every scatter target
// stays cache-sized: the high bits of the prefix split the input into super-buckets of at most
// 2^16 prefixes each (and of about kSuperPairs pairs for large inputs), and each super-bucket is
// then counted and scattered by the prefix's low bits just before its buckets are written. Every
// bucket is sorted by its full keys, so the order the partitions leave within a prefix does not
// matter. With 2 x l_prefix <= 16 and a small input there is a single level.
constexpr int kLowBits = 16;
constexpr int kMaxHighBits = 9;
constexpr uint64_t kSuperPairs = uint64_t{1} << 18;

namespace {

// The pairs of one build: k-mer codes with their cells as an array (`cells`) or as runs covering the
// pairs in order (`runs`); runs come from an ingestion's own buffer, whose k-mer pages are given back
// as the scatter reads them.
struct PairInput {
    const uint64_t* kmers;
    const uint32_t* cells;
    const CellRun* runs;
    uint64_t n_runs;
    uint64_t tp;
};

// A thread's share of the input: pairs [begin, end), and with runs the runs [run_begin, run_end)
// that cover exactly those pairs.
struct Slice {
    uint64_t begin = 0, end = 0;
    uint64_t run_begin = 0, run_end = 0;
};

// The scratch of sorting and writing super-buckets, one per thread: the super-bucket's pairs in
// prefix order, its non-empty prefixes, the bucket sort's scratch and the prefix counters.
class SuperBucketWriter {
public:
    SuperBucketWriter(uint64_t largest, uint32_t n_low)
        : bucket_(new uint64_t[largest ? largest : 1]), nonempty_(n_low), digit_counts_(size_t{1} << kMaxDigitBits) {
        // Cache-resident counters: 32-bit ones whenever a super-bucket's size allows.
        if (largest <= std::numeric_limits<uint32_t>::max())
            pos32_.resize(n_low + 1);
        else
            pos64_.resize(n_low + 1);
    }

    // Counting sort of super-bucket h (n_super pairs) by the prefix's low bits, then its buckets in
    // ascending order into `sink` (an IndexWriter or an EncodedRun). `low_of(j)` and `key_of(j)`
    // give its j-th pair. at_prefix(p) is called once the bucket of prefix p, if it is a multiple
    // of kProgressEvery, has been written.
    template <class Sink, class LowOf, class KeyOf, class AtPrefix>
    void write(Sink& sink, uint64_t h, int low_bits, uint64_t n_super, LowOf low_of, KeyOf key_of,
               AtPrefix at_prefix) {
        if (!pos32_.empty())
            write(sink, h, low_bits, n_super, pos32_.data() + 1, low_of, key_of, at_prefix);
        else
            write(sink, h, low_bits, n_super, pos64_.data() + 1, low_of, key_of, at_prefix);
    }

private:
    // `pos` has a leading 0 at pos[-1], so that after the scatter prefix l spans [pos[l - 1], pos[l]).
    template <class Sink, class C, class LowOf, class KeyOf, class AtPrefix>
    void write(Sink& sink, uint64_t h, int low_bits, uint64_t n_super, C* pos, LowOf low_of, KeyOf key_of,
               AtPrefix at_prefix) {
        uint64_t* const bp = bucket_.get();
        const uint32_t n_low = uint32_t{1} << low_bits;
        std::fill_n(pos - 1, n_low + 1, C{0});
        for (uint64_t j = 0; j < n_super; ++j) ++pos[low_of(j)];
        C sum_low = 0;
        for (uint32_t l = 0; l < n_low; ++l) {
            const C c = pos[l];
            pos[l] = sum_low;
            sum_low += c;
        }
        for (uint64_t j = 0; j < n_super; ++j) bp[pos[low_of(j)]++] = key_of(j);
        // About a third of the prefixes are empty, at random: list the others without a branch.
        uint32_t* const ne = nonempty_.data();
        uint32_t n_ne = 0;
        C largest = 0;
        for (uint32_t l = 0; l < n_low; ++l) {
            const C size = pos[l] - pos[static_cast<int64_t>(l) - 1];
            ne[n_ne] = l;
            n_ne += size != 0;
            largest = std::max(largest, size);
        }
        // Room for the whole super-bucket is made once; the one progress checkpoint a
        // super-bucket can hold (they are 500,000 prefixes apart) is found up front.
        sink.reserve_run(n_super, static_cast<size_t>(largest));
        if (sort_tmp_.size() < static_cast<size_t>(largest)) sort_tmp_.resize(static_cast<size_t>(largest));
        const uint64_t base = h << low_bits;
        const uint64_t next_check = (base + kProgressEvery - 1) / kProgressEvery * kProgressEvery;
        const uint64_t check_low = next_check != 0 && next_check - base < n_low ? next_check - base : n_low;
        for (uint32_t i = 0; i < n_ne; ++i) {
            const uint32_t l = ne[i];
            const C start = pos[static_cast<int64_t>(l) - 1];
            uint64_t* b = bp + start;
            const size_t n = static_cast<size_t>(pos[l] - start);
            sort_bucket(b, n, sort_tmp_.data(), digit_counts_.data());
            sink.append_bucket(base | l, b, n);
            if (l == check_low) [[unlikely]]
                at_prefix(base | l);
        }
    }

    std::unique_ptr<uint64_t[]> bucket_;
    RawVector<uint32_t> nonempty_;
    RawVector<uint64_t> sort_tmp_;  // scratch of sort_bucket: the largest bucket so far
    std::vector<uint32_t> digit_counts_;
    std::vector<uint32_t> pos32_;
    std::vector<uint64_t> pos64_;
};

// One radix build, in named steps: check the input, count the pairs per super-bucket (checking
// every code and cell), scatter them into super-buckets, then sort and write each super-bucket's
// buckets. Small inputs skip the scatter and are written as one super-bucket straight from the
// input. With several threads, counting and scattering split the input into consecutive slices
// (each super-bucket then holds the same pairs in the same order), and super-buckets are sorted and
// encoded a few at a time on every thread, then written in order by the calling thread: the index
// is the same, byte for byte.
class RadixBuild {
public:
    RadixBuild(const PairInput& in, const std::string& output_dir, int kmer_size, int l_prefix, int threads,
               uint32_t cell_list_step, Host& host)
        : in_(in), output_dir_(output_dir), host_(host), g_{kmer_size, l_prefix, kmer_size - l_prefix},
          threads_(std::max(1, threads)), cell_list_step_(cell_list_step) {}

    IndexCounts run() {
        check_input();
        choose_levels();
        const double t0 = wall_seconds();
        host_.info("Radix partition " + grouped(in_.tp) + " entries -> " + grouped(n_prefixes_) + " prefixes...");
        if (parallel()) {
            slice_input();
            count_super_buckets_in_slices();
        } else {
            count_super_buckets();
        }
        const double t1 = wall_seconds();
        host_.info("  Count: " + fixed(t1 - t0, 2) + "s");
        if (high_bits_ > 0) scatter_into_super_buckets();
        const double t2 = wall_seconds();
        host_.info("  Scatter: " + fixed(t2 - t1, 2) + "s");

        IndexWriter writer(output_dir_, g_, "Cannot open output");
        if (cell_list_step_ != 0) writer.write_cell_list_offsets(cell_list_step_);
        writer_ = &writer;
        last_report_ = t2;
        if (parallel())
            write_super_buckets_on_threads();
        else
            write_buckets();
        const double t3 = wall_seconds();
        host_.info("  Sort+write: " + fixed(t3 - t2, 2) + "s");
        release_buffers();

        const IndexCounts counts = writer.finish(0);
        host_.progress(Phase::writing_index, n_prefixes_, n_prefixes_);
        report(counts, t0);
        return counts;
    }

private:
    // Threads pay off only with two levels and enough pairs for each to have a share.
    bool parallel() const { return threads_ > 1 && high_bits_ > 0 && in_.tp >= kSuperPairs; }

    void check_input() const {
        check_geometry(g_.kmer_size, g_.l_prefix, g_.l_suffix, false);
        if (in_.tp > 0 && (in_.kmers == nullptr || (in_.cells == nullptr && in_.runs == nullptr)))
            throw ValueError("k-mer and cell arrays are required when the pair count is not 0");
        if (in_.runs) {
            uint64_t covered = 0;
            for (uint64_t r = 0; r < in_.n_runs; ++r) covered += in_.runs[r].n;
            if (covered != in_.tp)
                throw ValueError("cell runs cover " + std::to_string(covered) + " pairs, not " +
                                 std::to_string(in_.tp));
        }
    }

    // Enough super-buckets that each stays near kSuperPairs pairs: the second scatter then writes
    // into a cache-sized area whatever the input size (at most 2^kMaxHighBits of them, a number
    // the first scatter still streams to well).
    void choose_levels() {
        n_prefixes_ = g_.n_prefixes();
        shift_ = g_.suffix_bits();
        mask_ = static_cast<uint32_t>(g_.suffix_mask());
        const int l_prefix = g_.l_prefix;
        high_bits_ = std::max(0, 2 * l_prefix - kLowBits);
        while (high_bits_ < std::min(2 * l_prefix, kMaxHighBits) && (in_.tp >> high_bits_) > kSuperPairs)
            ++high_bits_;
        low_bits_ = 2 * l_prefix - high_bits_;
        n_high_ = uint64_t{1} << high_bits_;
        n_low_ = uint32_t{1} << low_bits_;
        low_mask_ = n_low_ - 1;
    }

    // The reserved cell would be merged away by the bucket writer: refuse it up front, before a
    // code that does not fit (the first reserved cell is named whatever else is wrong).
    void refuse_reserved_cell() const {
        if (in_.runs) {
            for (uint64_t r = 0, at = 0; r < in_.n_runs; at += in_.runs[r++].n)
                if (in_.runs[r].cell == kNoCell && in_.runs[r].n != 0) bad_cell(at);
        } else if (const uint32_t* bad = std::find(in_.cells, in_.cells + in_.tp, kNoCell);
                   bad != in_.cells + in_.tp) {
            bad_cell(static_cast<uint64_t>(bad - in_.cells));
        }
    }

    // Counts per super-bucket; this pass also checks every code and cell, before anything is
    // written. Leaves hpos_ as the super-buckets' starts and largest_ as the largest one.
    void count_super_buckets() {
        hpos_.assign(n_high_, 0);
        bool reserved_cell = false;
        if (in_.runs) refuse_reserved_cell();
        const uint64_t* const kmers = in_.kmers;
        const uint32_t* const cells = in_.cells;
        for (uint64_t i = 0; i < in_.tp; ++i) {
            const uint64_t p = kmers[i] >> shift_;
            if (p >= n_prefixes_) [[unlikely]] {
                refuse_reserved_cell();
                bad_kmer(i, kmers[i], g_.kmer_size);
            }
            if (cells) reserved_cell |= cells[i] == kNoCell;
            ++hpos_[p >> low_bits_];
        }
        if (reserved_cell) refuse_reserved_cell();
        uint64_t sum = 0;
        for (uint64_t h = 0; h < n_high_; ++h) {
            const uint64_t c = hpos_[h];
            hpos_[h] = sum;
            sum += c;
            largest_ = std::max(largest_, c);
        }
        slices_.assign(1, Slice{0, in_.tp, 0, in_.n_runs});
        cursors_.assign(1, hpos_);
    }

    // Consecutive slices of about equal size, one per thread; with runs, cut at run boundaries.
    void slice_input() {
        slices_.assign(static_cast<size_t>(threads_), Slice{});
        if (!in_.runs) {
            for (int t = 0; t < threads_; ++t)
                slices_[t] = Slice{in_.tp * t / threads_, in_.tp * (t + 1) / threads_, 0, 0};
            return;
        }
        uint64_t r = 0, at = 0;
        for (int t = 0; t < threads_; ++t) {
            const uint64_t want = t + 1 == threads_ ? in_.tp : in_.tp * (t + 1) / threads_;
            Slice& s = slices_[t];
            s.begin = at;
            s.run_begin = r;
            while (r < in_.n_runs && (at < want || t + 1 == threads_)) at += in_.runs[r++].n;
            s.end = at;
            s.run_end = r;
        }
    }

    // The same counts, each thread over its slice. A bad code or cell anywhere sends the input
    // through the one-thread check, so that the error names the same pair.
    void count_super_buckets_in_slices() {
        if (in_.runs) refuse_reserved_cell();
        std::vector<std::vector<uint64_t>> hist(static_cast<size_t>(threads_), std::vector<uint64_t>(n_high_, 0));
        std::vector<char> bad(static_cast<size_t>(threads_), 0);
        run_on_threads(threads_, [&](int t) {
            const uint64_t* const kmers = in_.kmers;
            const uint32_t* const cells = in_.cells;
            uint64_t* const hp = hist[t].data();
            const int shift = shift_, low_bits = low_bits_;
            const uint64_t n_prefixes = n_prefixes_;
            bool any_bad = false;
            for (uint64_t i = slices_[t].begin, end = slices_[t].end; i < end; ++i) {
                const uint64_t p = kmers[i] >> shift;
                any_bad |= p >= n_prefixes;
                if (cells) any_bad |= cells[i] == kNoCell;
                ++hp[(p >> low_bits) & (n_high_ - 1)];
            }
            bad[t] = any_bad;
        });
        if (std::find(bad.begin(), bad.end(), 1) != bad.end()) count_super_buckets();  // throws
        // Thread t's pairs of super-bucket h follow those of threads 0..t-1.
        hpos_.assign(n_high_, 0);
        cursors_.assign(static_cast<size_t>(threads_), std::vector<uint64_t>(n_high_));
        uint64_t sum = 0;
        for (uint64_t h = 0; h < n_high_; ++h) {
            hpos_[h] = sum;
            const uint64_t start = sum;
            for (int t = 0; t < threads_; ++t) {
                cursors_[t][h] = sum;
                sum += hist[t][h];
            }
            largest_ = std::max(largest_, sum - start);
        }
    }

    // Scatters into super-buckets: the packed (suffix, cell) pair plus the prefix's low bits.
    // Uninitialised storage, every slot is written; afterwards hpos_[h] is where super-bucket h ends.
    // (Huge pages were tried for these two: the compaction they trigger costs more than the page
    // faults they save.)
    void scatter_into_super_buckets() {
        const uint64_t tp = in_.tp;
        part_.reset(new uint64_t[tp ? tp : 1]);
        low_.reset(new uint16_t[tp ? tp : 1]);
        run_on_threads(static_cast<int>(slices_.size()), [&](int t) { scatter_slice(slices_[t], cursors_[t].data()); });
        // Every super-bucket ends where the last slice's cursor stopped.
        hpos_ = std::move(cursors_.back());
        cursors_.clear();
    }

    void scatter_slice(const Slice& s, uint64_t* const cursor) const {
        uint64_t* const pp = part_.get();
        uint16_t* const lp = low_.get();
        const uint64_t* const kmers = in_.kmers;
        const int shift = shift_, low_bits = low_bits_;
        const uint32_t mask = mask_, low_mask = low_mask_;
        auto scatter = [&](uint64_t i, uint32_t cell) {
            const uint64_t code = kmers[i];
            const uint64_t p = code >> shift;
            const uint64_t j = cursor[p >> low_bits]++;
            pp[j] = pack(static_cast<uint32_t>(code) & mask, cell);
            lp[j] = static_cast<uint16_t>(p & low_mask);
        };
        if (in_.runs) {
            // The consumed k-mers are given back in steps, so that the copy grows into the pages
            // they leave: the peak holds about one copy of the pairs instead of two. Only whole
            // pages inside this slice are released.
            uint64_t i = s.begin, released = s.begin;
            for (uint64_t r = s.run_begin; r < s.run_end; ++r) {
                const uint32_t cell = in_.runs[r].cell;
                for (const uint64_t end = i + in_.runs[r].n; i < end; ++i) scatter(i, cell);
                if (i - released >= kReleaseEvery) {
                    release_pages(kmers + released, kmers + i);
                    released = i;
                }
            }
        } else {
            for (uint64_t i = s.begin; i < s.end; ++i) scatter(i, in_.cells[i]);
        }
    }

    // Every bucket, in ascending order, on this thread: super-bucket by super-bucket, or (one
    // level) straight from the input, whose cells given as runs are then spelled out one per pair.
    void write_buckets() {
        SuperBucketWriter sorter(largest_, n_low_);
        auto at_prefix = [this](uint64_t p) { progress(p); };
        if (high_bits_ > 0) {
            uint64_t begin = 0;
            for (uint64_t h = 0; h < n_high_; ++h) {
                const uint64_t end = hpos_[h];  // cursors end where the super-bucket ends
                const uint64_t n_super = end - begin;
                if (n_super != 0) {
                    const uint16_t* lp = low_.get() + begin;
                    const uint64_t* kp = part_.get() + begin;
                    sorter.write(
                        *writer_, h, low_bits_, n_super, [lp](uint64_t j) { return lp[j]; },
                        [kp](uint64_t j) { return kp[j]; }, at_prefix);
                }
                begin = end;
            }
        } else if (in_.tp > 0) {
            const uint32_t* cells = in_.cells;
            RawVector<uint32_t> spelled;
            if (in_.runs) {
                spelled.resize(in_.tp);
                spell_cells(in_.runs, in_.n_runs, spelled.data());
                cells = spelled.data();
            }
            const uint64_t* const kmers = in_.kmers;
            const int shift = shift_;
            const uint32_t mask = mask_;
            sorter.write(
                *writer_, 0, low_bits_, in_.tp, [&](uint64_t i) { return static_cast<uint32_t>(kmers[i] >> shift); },
                [&](uint64_t i) { return pack(static_cast<uint32_t>(kmers[i]) & mask, cells[i]); }, at_prefix);
        }
    }

    // The non-empty super-buckets on every thread: each takes the next one, sorts and encodes it,
    // then waits for its turn to append it, so that one thread writes while the others encode (no
    // round waits for its slowest member or for the writing). Appends happen in super-bucket order,
    // one at a time; only the calling thread (member 0) reports progress and checks for interrupts,
    // on its own turns. A failure anywhere stops every member at its next turn.
    void write_super_buckets_on_threads() {
        struct Span {
            uint64_t h, begin, end;
        };
        std::vector<Span> spans;
        for (uint64_t h = 0, begin = 0; h < n_high_; begin = hpos_[h++])
            if (hpos_[h] != begin) spans.push_back({h, begin, hpos_[h]});
        if (spans.empty()) return;
        const size_t team = std::min(static_cast<size_t>(threads_), spans.size());
        std::vector<SuperBucketWriter> sorters;
        sorters.reserve(team);
        for (size_t t = 0; t < team; ++t) sorters.emplace_back(largest_, n_low_);
        std::vector<EncodedRun> encoded(team);
        for (EncodedRun& run : encoded) run.record_cell_list_offsets(cell_list_step_);
        auto no_checkpoint = [](uint64_t) {};
        uint64_t next_report = kProgressEvery;
        std::atomic<size_t> next_span{0};
        std::mutex turn_mutex;
        std::condition_variable turn_changed;
        size_t turn = 0;  // the span whose run is appended next
        bool failed = false;
        run_on_threads(static_cast<int>(team), [&](int t) {
            try {
                for (;;) {
                    const size_t i = next_span.fetch_add(1, std::memory_order_relaxed);
                    if (i >= spans.size()) return;
                    const Span& s = spans[i];
                    const uint16_t* lp = low_.get() + s.begin;
                    const uint64_t* kp = part_.get() + s.begin;
                    encoded[t].clear();
                    sorters[t].write(
                        encoded[t], s.h, low_bits_, s.end - s.begin, [lp](uint64_t j) { return lp[j]; },
                        [kp](uint64_t j) { return kp[j]; }, no_checkpoint);
                    {
                        std::unique_lock<std::mutex> lock(turn_mutex);
                        turn_changed.wait(lock, [&] { return turn == i || failed; });
                        if (failed) return;
                    }
                    writer_->append_encoded(encoded[t]);
                    const uint64_t done = (s.h + 1) << low_bits_;
                    if (t == 0 && done >= next_report) {
                        progress(done - 1);
                        next_report = (done / kProgressEvery + 1) * kProgressEvery;
                    }
                    {
                        std::lock_guard<std::mutex> lock(turn_mutex);
                        turn = i + 1;
                    }
                    turn_changed.notify_all();
                }
            } catch (...) {
                {
                    std::lock_guard<std::mutex> lock(turn_mutex);
                    failed = true;
                }
                turn_changed.notify_all();
                throw;
            }
        });
    }

    void progress(uint64_t p) {
        const double now = wall_seconds();
        if (now - last_report_ > kProgressSeconds) {
            const IndexCounts& c = writer_->counts();
            host_.info("  Write: " + grouped(p) + "/" + grouped(n_prefixes_) + " prefixes (" +
                       fixed(static_cast<double>(p) * 100.0 / static_cast<double>(n_prefixes_), 1) + "%), " +
                       grouped(c.n_kmers) + " kmers, " + grouped(c.n_buckets_written) + " buckets");
            last_report_ = now;
        }
        host_.progress(Phase::writing_index, p, n_prefixes_);
        host_.check_interrupt();
    }

    void release_buffers() {
        part_.reset();
        low_.reset();
        std::vector<uint64_t>().swap(hpos_);
    }

    void report(const IndexCounts& counts, double t0) const {
        host_.info("Build: " + grouped(counts.n_kmers) + " kmers, " + grouped(counts.n_buckets_written) +
                   " buckets (" + fixed(wall_seconds() - t0, 1) + "s)");
        auto mb = [&](const char* name) {
            return fixed(static_cast<double>(file_size(path_join(output_dir_, name))) / 1e6, 1);
        };
        host_.info("  PI:" + mb(kPiFile) + "MB Suf:" + mb(kSuffixFile) + "MB Data:" + mb(kDataFile) + "MB");
    }

    const PairInput in_;
    const std::string& output_dir_;
    Host& host_;
    const IndexGeometry g_;
    const int threads_;
    const uint32_t cell_list_step_;

    uint64_t n_prefixes_ = 0;
    int shift_ = 0;
    uint32_t mask_ = 0;
    int high_bits_ = 0, low_bits_ = 0;
    uint64_t n_high_ = 0;
    uint32_t n_low_ = 0, low_mask_ = 0;

    std::vector<Slice> slices_;                   // the input's share of each counting/scattering thread
    std::vector<std::vector<uint64_t>> cursors_;  // per slice and super-bucket: where its next pair goes
    std::vector<uint64_t> hpos_;  // per super-bucket: its start, then (after the scatter) its end
    uint64_t largest_ = 0;        // pairs in the largest super-bucket
    std::unique_ptr<uint64_t[]> part_;
    std::unique_ptr<uint16_t[]> low_;

    IndexWriter* writer_ = nullptr;
    double last_report_ = 0;
};

}  // namespace

IndexCounts build_index_radix(const uint64_t* kmers, const uint32_t* cells, uint64_t tp,
                              const std::string& output_dir, int kmer_size, int l_prefix, Host& host, int threads,
                              uint32_t cell_list_step) {
    return RadixBuild({kmers, cells, nullptr, 0, tp}, output_dir, kmer_size, l_prefix, threads, cell_list_step, host)
        .run();
}

IndexCounts build_index_radix_consuming(uint64_t* kmers, const CellRun* runs, uint64_t n_runs, uint64_t tp,
                                        const std::string& output_dir, int kmer_size, int l_prefix, Host& host,
                                        int threads, uint32_t cell_list_step) {
    return RadixBuild({kmers, nullptr, runs, n_runs, tp}, output_dir, kmer_size, l_prefix, threads, cell_list_step,
                      host)
        .run();
}

}  // namespace tesko
