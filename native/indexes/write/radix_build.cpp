#include "indexes/write/radix_build.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <memory>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/raw_vector.hpp"
#include "common/text_format.hpp"
#include "indexes/write/index_writer.hpp"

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

// Gives the whole pages of [begin, end) back to the system: they read as zeros afterwards.
void release_pages(const void* begin, const void* end) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// Pairs scattered between two releases of the consumed k-mers.
constexpr uint64_t kReleaseEvery = uint64_t{1} << 20;

// The cells come as an array (`cells`) or as runs covering the pairs in order (`runs`); runs come
// from an ingestion's own buffer, whose k-mer pages are given back as the scatter reads them.
IndexCounts build_radix(const uint64_t* kmers, const uint32_t* cells, const CellRun* runs, uint64_t n_runs,
                        uint64_t tp, const std::string& output_dir, int kmer_size, int l_prefix, Host& host) {
    const int l_suffix = kmer_size - l_prefix;
    check_geometry(kmer_size, l_prefix, l_suffix, false);
    if (tp > 0 && (kmers == nullptr || (cells == nullptr && runs == nullptr)))
        throw ValueError("k-mer and cell arrays are required when the pair count is not 0");
    if (runs) {
        uint64_t covered = 0;
        for (uint64_t r = 0; r < n_runs; ++r) covered += runs[r].n;
        if (covered != tp)
            throw ValueError("cell runs cover " + std::to_string(covered) + " pairs, not " + std::to_string(tp));
    }
    const IndexGeometry g{kmer_size, l_prefix, l_suffix};
    const uint64_t n_prefixes = g.n_prefixes();
    const int shift = g.suffix_bits();
    const uint32_t mask = static_cast<uint32_t>(g.suffix_mask());
    // Enough super-buckets that each stays near kSuperPairs pairs: the second scatter then writes
    // into a cache-sized area whatever the input size (at most 2^kMaxHighBits of them, a number
    // the first scatter still streams to well).
    int high_bits = std::max(0, 2 * l_prefix - kLowBits);
    while (high_bits < std::min(2 * l_prefix, kMaxHighBits) && (tp >> high_bits) > kSuperPairs) ++high_bits;
    const int low_bits = 2 * l_prefix - high_bits;
    const uint64_t n_high = uint64_t{1} << high_bits;
    const uint32_t n_low = uint32_t{1} << low_bits;
    const uint32_t low_mask = n_low - 1;

    const double t0 = wall_seconds();
    host.info("Radix partition " + grouped(tp) + " entries -> " + grouped(n_prefixes) + " prefixes...");

    // The reserved cell would be merged away by the bucket writer: refuse it up front, before a
    // code that does not fit (the first reserved cell is named whatever else is wrong).
    auto refuse_reserved_cell = [&] {
        if (runs) {
            for (uint64_t r = 0, at = 0; r < n_runs; at += runs[r++].n)
                if (runs[r].cell == kNoCell && runs[r].n != 0) bad_cell(at);
        } else if (const uint32_t* bad = std::find(cells, cells + tp, kNoCell); bad != cells + tp) {
            bad_cell(static_cast<uint64_t>(bad - cells));
        }
    };

    // Count per super-bucket; this pass also checks every code and cell, before anything is written.
    std::vector<uint64_t> hpos(n_high, 0);
    bool reserved_cell = false;
    if (runs) refuse_reserved_cell();
    for (uint64_t i = 0; i < tp; ++i) {
        const uint64_t p = kmers[i] >> shift;
        if (p >= n_prefixes) [[unlikely]] {
            refuse_reserved_cell();
            bad_kmer(i, kmers[i], kmer_size);
        }
        if (cells) reserved_cell |= cells[i] == kNoCell;
        ++hpos[p >> low_bits];
    }
    if (reserved_cell) refuse_reserved_cell();
    const double t1 = wall_seconds();
    host.info("  Count: " + fixed(t1 - t0, 2) + "s");

    uint64_t sum = 0, largest = 0;
    for (uint64_t h = 0; h < n_high; ++h) {
        const uint64_t c = hpos[h];
        hpos[h] = sum;
        sum += c;
        largest = std::max(largest, c);
    }

    // Scatter into super-buckets: the packed (suffix, cell) pair plus the prefix's low bits.
    // Uninitialised storage, every slot is written. With one level the pairs and low bits come
    // from the input.
    // (Huge pages were tried for these two: the compaction they trigger costs more than the
    // page faults they save.)
    std::unique_ptr<uint64_t[]> part;
    std::unique_ptr<uint16_t[]> low;
    if (high_bits > 0) {
        part.reset(new uint64_t[tp ? tp : 1]);
        low.reset(new uint16_t[tp ? tp : 1]);
        uint64_t* const pp = part.get();
        uint16_t* const lp = low.get();
        uint64_t* const cursor = hpos.data();
        auto scatter = [&](uint64_t i, uint32_t cell) {
            const uint64_t code = kmers[i];
            const uint64_t p = code >> shift;
            const uint64_t j = cursor[p >> low_bits]++;
            pp[j] = pack(static_cast<uint32_t>(code) & mask, cell);
            lp[j] = static_cast<uint16_t>(p & low_mask);
        };
        if (runs) {
            // The consumed k-mers are given back in steps, so that the copy grows into the pages
            // they leave: the peak holds about one copy of the pairs instead of two.
            uint64_t i = 0, released = 0;
            for (uint64_t r = 0; r < n_runs; ++r) {
                const uint32_t cell = runs[r].cell;
                for (const uint64_t end = i + runs[r].n; i < end; ++i) scatter(i, cell);
                if (i - released >= kReleaseEvery) {
                    release_pages(kmers + released, kmers + i);
                    released = i;
                }
            }
        } else {
            for (uint64_t i = 0; i < tp; ++i) scatter(i, cells[i]);
        }
    }
    const double t2 = wall_seconds();
    host.info("  Scatter: " + fixed(t2 - t1, 2) + "s");

    IndexWriter writer(output_dir, g, "Cannot open output");
    std::unique_ptr<uint64_t[]> bucket(new uint64_t[largest ? largest : 1]);
    uint64_t* const bp = bucket.get();
    double last_report = t2;

    auto progress = [&](uint64_t p) {
        const double now = wall_seconds();
        if (now - last_report > kProgressSeconds) {
            const IndexCounts& c = writer.counts();
            host.info("  Write: " + grouped(p) + "/" + grouped(n_prefixes) + " prefixes (" +
                      fixed(static_cast<double>(p) * 100.0 / static_cast<double>(n_prefixes), 1) + "%), " +
                      grouped(c.n_kmers) + " kmers, " + grouped(c.n_buckets_written) + " buckets");
            last_report = now;
        }
        host.check_interrupt();
    };

    // Counting sort of one super-bucket by the prefix's low bits into bp, then its buckets in
    // ascending order. `low_of(j)` and `key_of(j)` give the j-th pair of the super-bucket.
    // `pos` has a leading 0 at pos[-1], so that after the scatter prefix l spans
    // [pos[l - 1], pos[l]).
    RawVector<uint32_t> nonempty(n_low);
    RawVector<uint64_t> sort_tmp;  // scratch of sort_bucket: the largest bucket so far
    std::vector<uint32_t> digit_counts(size_t{1} << kMaxDigitBits);
    auto write_super = [&](uint64_t h, uint64_t n_super, auto* pos, auto low_of, auto key_of) {
        using C = std::remove_pointer_t<decltype(pos)>;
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
        uint32_t* const ne = nonempty.data();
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
        writer.reserve_run(n_super, static_cast<size_t>(largest));
        if (sort_tmp.size() < static_cast<size_t>(largest)) sort_tmp.resize(static_cast<size_t>(largest));
        const uint64_t base = h << low_bits;
        const uint64_t next_check = (base + kProgressEvery - 1) / kProgressEvery * kProgressEvery;
        const uint64_t check_low = next_check != 0 && next_check - base < n_low ? next_check - base : n_low;
        for (uint32_t i = 0; i < n_ne; ++i) {
            const uint32_t l = ne[i];
            const C start = pos[static_cast<int64_t>(l) - 1];
            uint64_t* b = bp + start;
            const size_t n = static_cast<size_t>(pos[l] - start);
            sort_bucket(b, n, sort_tmp.data(), digit_counts.data());
            writer.append_bucket(base | l, b, n);
            if (l == check_low) [[unlikely]]
                progress(base | l);
        }
    };

    // Cache-resident counters: 32-bit ones whenever a super-bucket's size allows.
    std::vector<uint32_t> pos32;
    std::vector<uint64_t> pos64;
    if (largest <= std::numeric_limits<uint32_t>::max())
        pos32.resize(n_low + 1);
    else
        pos64.resize(n_low + 1);
    auto dispatch = [&](uint64_t h, uint64_t n_super, auto low_of, auto key_of) {
        if (!pos32.empty())
            write_super(h, n_super, pos32.data() + 1, low_of, key_of);
        else
            write_super(h, n_super, pos64.data() + 1, low_of, key_of);
    };

    if (high_bits > 0) {
        uint64_t begin = 0;
        for (uint64_t h = 0; h < n_high; ++h) {
            const uint64_t end = hpos[h];  // cursors end where the super-bucket ends
            const uint64_t n_super = end - begin;
            if (n_super != 0) {
                const uint16_t* lp = low.get() + begin;
                const uint64_t* kp = part.get() + begin;
                dispatch(
                    h, n_super, [lp](uint64_t j) { return lp[j]; }, [kp](uint64_t j) { return kp[j]; });
            }
            begin = end;
        }
    } else if (tp > 0) {
        // One level (small inputs): cells given as runs are spelled out, one per pair.
        RawVector<uint32_t> spelled;
        if (runs) {
            spelled.resize(tp);
            spell_cells(runs, n_runs, spelled.data());
            cells = spelled.data();
        }
        dispatch(
            0, tp, [&](uint64_t i) { return static_cast<uint32_t>(kmers[i] >> shift); },
            [&](uint64_t i) { return pack(static_cast<uint32_t>(kmers[i]) & mask, cells[i]); });
    }
    const double t3 = wall_seconds();
    host.info("  Sort+write: " + fixed(t3 - t2, 2) + "s");
    bucket.reset();
    part.reset();
    low.reset();
    std::vector<uint64_t>().swap(hpos);

    const IndexCounts counts = writer.finish(0);
    host.info("Build: " + grouped(counts.n_kmers) + " kmers, " + grouped(counts.n_buckets_written) + " buckets (" +
              fixed(wall_seconds() - t0, 1) + "s)");
    auto mb = [&](const char* name) {
        return fixed(static_cast<double>(file_size(path_join(output_dir, name))) / 1e6, 1);
    };
    host.info("  PI:" + mb(kPiFile) + "MB Suf:" + mb(kSuffixFile) + "MB Data:" + mb(kDataFile) + "MB");
    return counts;
}

}  // namespace

IndexCounts build_index_radix(const uint64_t* kmers, const uint32_t* cells, uint64_t tp,
                              const std::string& output_dir, int kmer_size, int l_prefix, Host& host) {
    return build_radix(kmers, cells, nullptr, 0, tp, output_dir, kmer_size, l_prefix, host);
}

IndexCounts build_index_radix_consuming(uint64_t* kmers, const CellRun* runs, uint64_t n_runs, uint64_t tp,
                                        const std::string& output_dir, int kmer_size, int l_prefix, Host& host) {
    return build_radix(kmers, nullptr, runs, n_runs, tp, output_dir, kmer_size, l_prefix, host);
}

}  // namespace tesko
