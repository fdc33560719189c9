/*
 * Answers a batch of k-mer codes against a prefix index. Each code's high bits pick a bucket, and
 * its low bits are searched among that bucket's sorted suffixes. A bucket has a suffix block in
 * the mapped suffix file, holding the suffixes followed by one cell count per suffix, and a data
 * block in the data file holding the cell lists. query_batch runs in fixed steps: collect the
 * touched buckets, advise the page cache, decode all suffixes into one shared array, binary-search
 * each code, decode counts only up to each bucket's largest hit, and filter by the count bounds.
 * It then reads each touched data block once with positioned reads and emits CSR rows or a map.
 * find_kmer_c sorts the codes first so that the cheaper sorted path is taken.
 */
#include "indexes/batch_query.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/host.hpp"
#include "common/text_format.hpp"
#include "indexes/bucket_codec.hpp"
#include "indexes/varint.hpp"

namespace tesko {

namespace {

// Sentinel used in three places: an empty OffsetMap slot, a bucket with no hit yet (max_hit), and
// a code whose bucket is unknown. Bucket numbers are kept below it by the overflow check in step
// 1.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Caps on the first reservations, so a very large batch does not reserve memory for every code up
// front.
constexpr uint64_t kFirstBucketReserve = 65536;
constexpr uint64_t kFirstHitReserve = 4194304;
// Above this many kept hits in one bucket, the cell list positions are tabulated in one pass
// instead of walking the block from its start for every hit.
constexpr uint32_t kWalkHitLimit = 4;
// Neighbouring data blocks are fetched together when the gap between them is at most kReadGap
// bytes and the whole read fits kReadSpan bytes: a positioned read costs far more than a few
// kilobytes of extra copying.
constexpr uint64_t kReadGap = 4096;
// Also the smallest size of the read buffer, so a merged read can always reach this span.
constexpr uint64_t kReadSpan = 1 << 20;

// Every format inconsistency found while decoding surfaces as a ValueError with this prefix.
[[noreturn]] void corrupt(const std::string& what) { throw ValueError("Corrupt index: " + what); }

// Data offset -> bucket index: open addressing, linear probing, load kept at or below 1/2.
class OffsetMap {
public:
    // The slot count must stay a power of two, because probing wraps with mask_ = slots - 1.
    OffsetMap() { rehash(1024); }

    // Probing stops at the first empty slot. A load of at most one half guarantees one exists, so
    // the loop ends even for absent keys. There is no deletion, so no tombstones are needed.
    uint32_t find(uint64_t key) const {
        for (uint64_t h = hash(key) & mask_;; h = (h + 1) & mask_) {
            if (vals_[h] == kNone) return kNone;
            if (keys_[h] == key) return vals_[h];
        }
    }
    // The table doubles before the new entry would push the load past one half. With 1024 slots,
    // the 512th insert fits (2 * 512 = 1024), and the 513th rehashes to 2048. Duplicates are not
    // checked here; callers call find first.
    void insert(uint64_t key, uint32_t value) {
        if (2 * (size_ + 1) > keys_.size()) rehash(2 * keys_.size());
        place(key, value);
        ++size_;
    }

private:
    // Mixes the high bits into the low ones, so masking the low bits still spreads keys such as
    // block offsets that share low bits.
    static uint64_t hash(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return k;
    }
    // Assumes the key is absent and takes the first free slot along the probe sequence.
    void place(uint64_t key, uint32_t value) {
        uint64_t h = hash(key) & mask_;
        while (vals_[h] != kNone) h = (h + 1) & mask_;
        keys_[h] = key;
        vals_[h] = value;
    }
    // Swaps fresh empty arrays in, then re-places every old entry under the new mask. size_ is
    // unchanged.
    void rehash(size_t slots) {
        std::vector<uint64_t> old_keys(slots);
        std::vector<uint32_t> old_vals(slots, kNone);
        old_keys.swap(keys_);
        old_vals.swap(vals_);
        mask_ = slots - 1;
        for (size_t i = 0; i < old_vals.size(); ++i)
            if (old_vals[i] != kNone) place(old_keys[i], old_vals[i]);
    }

    std::vector<uint64_t> keys_;
    std::vector<uint32_t> vals_;
    uint64_t mask_ = 0;
    size_t size_ = 0;
};

// Touched buckets, numbered in order of first appearance in the codes.
struct Buckets {
    // Parallel per-bucket arrays. first is the bucket's start in the shared suffix and count
    // arrays, counts_pos is the file offset where its counts begin after the suffix deltas,
    // block_end is an upper bound on its suffix block, max_hit is its largest hit index, and kept
    // is the number of hits that passed the count filter.
    std::vector<uint64_t> prefix, suf_off, dat_off, block_end, counts_pos, first;
    std::vector<uint32_t> dat_len, n_stored, n_decoded, max_hit, kept;

    size_t size() const { return prefix.size(); }
    // Only the arrays filled during collection are reserved; the others are sized with assign once
    // the bucket count is known.
    void reserve(size_t n) {
        for (auto* v : {&prefix, &suf_off, &dat_off, &block_end}) v->reserve(n);
        for (auto* v : {&dat_len, &n_stored}) v->reserve(n);
    }
};

// Page-cache advice on the suffix blocks, widened to whole pages. Ranges are visited in the given
// order; a range touching the previous one extends it, so neighbouring blocks cost one call.
void advise(const uint8_t* base, uint64_t file_size, const Buckets& b, const std::vector<uint32_t>* order,
            int advice) {
    if (!base || b.size() == 0) return;
    // Example with a 4096-byte page: a block spanning 5000..9000 is advised as 4096..12288. The
    // upper end is capped at the file size rounded up to a page.
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t run_lo = 0, run_hi = 0;
    bool have = false;
    auto flush = [&] {
        if (have) madvise(const_cast<uint8_t*>(base) + run_lo, run_hi - run_lo, advice);
    };
    for (size_t r = 0; r < b.size(); ++r) {
        const size_t i = order ? (*order)[r] : r;
        const uint64_t lo = b.suf_off[i] / page * page;
        const uint64_t hi = std::min((b.block_end[i] + page - 1) / page * page, (file_size + page - 1) / page * page);
        if (hi <= lo) continue;
        // Ranges that overlap or touch the current run are merged into it. Because the order is by
        // suffix offset, lo never decreases.
        if (have && lo <= run_hi && hi >= run_lo) {
            run_lo = std::min(run_lo, lo);
            run_hi = std::max(run_hi, hi);
            continue;
        }
        flush();
        run_lo = lo;
        run_hi = hi;
        have = true;
    }
    flush();
}

// Owns a read-only descriptor and closes it on scope exit. Open errors are phrased like Python's
// OSError text, with ENOENT raised as FileNotFoundError.
class FileDescriptor {
public:
    explicit FileDescriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            const int err = errno;
            const std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
            if (err == ENOENT) throw FileNotFoundError(msg);
            throw OSError(msg);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly len bytes at offset: short reads are continued, a failure or an early end of file
// raises OSError (a data block that cannot be read must not turn into missing hits).
void read_block(int fd, uint8_t* buf, uint64_t len, uint64_t offset, const std::string& path) {
    // A zero return from pread means the file ended before len bytes were read, and that raises
    // OSError; an interrupted call (EINTR) is retried.
    uint64_t got = 0;
    while (got < len) {
        const ssize_t r = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
        if (r > 0) {
            got += static_cast<uint64_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        const int err = r < 0 ? errno : 0;
        if (err)
            throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
        throw OSError("Unexpected end of file reading " + std::to_string(len) + " bytes at offset " +
                      std::to_string(offset) + ": '" + path + "'");
    }
}

// Position after `count` varints starting at pos, never beyond len. Eight bytes at a time: the
// terminators (high bit clear) of a word are counted at once and the wanted one is located from
// the lowest set bits; the last bytes of the block go one by one.
inline uint64_t skip_varints_fast(const uint8_t* buf, uint64_t pos, uint64_t len, uint64_t count) {
    // Relies on buf[pos] landing in the lowest byte of w (little-endian). Example: count = 2 and
    // bytes 85 01 03 ...: terminator bits are set for bytes 1, 2 and so on. Clearing the lowest
    // leaves byte 2, so the result is pos + 3, just past the two varints.
    while (count != 0 && len - pos >= 8) {
        uint64_t w;
        std::memcpy(&w, buf + pos, 8);
        uint64_t term = ~w & 0x8080808080808080ULL;
        const uint64_t k = static_cast<uint64_t>(__builtin_popcountll(term));
        if (k < count) {
            count -= k;
            pos += 8;
            continue;
        }
        for (uint64_t i = 1; i < count; ++i) term &= term - 1;
        return pos + (static_cast<uint64_t>(__builtin_ctzll(term)) >> 3) + 1;
    }
    // A block ending in the middle of a varint stops at len rather than reading past it.
    while (count != 0 && pos < len) {
        if (buf[pos++] < 0x80) --count;
    }
    return pos;
}

// Position after one cell list of `count` cells at pos (the first cell is 4 raw bytes).
inline uint64_t skip_cell_list(const uint8_t* buf, uint64_t pos, uint64_t len, uint32_t count) {
    // With fewer than 4 bytes left, pos is returned unchanged; the length check in step 7 then
    // reports the short block.
    if (count == 0 || len - pos < 4) return pos;
    if (count == 1 || len - pos == 4) return pos + 4;
    return skip_varints_fast(buf, pos + 4, len, count - 1);
}

}  // namespace

// Short inputs use std::sort. Longer ones use an 8-pass byte radix sort whose histograms are all
// built in one scan, since counts do not depend on order.
void sort_codes(std::vector<uint64_t>& codes) {
    const size_t n = codes.size();
    if (n < 4096) {
        std::sort(codes.begin(), codes.end());
        return;
    }
    // LSD radix sort by bytes; a byte that is the same in every code costs no pass.
    std::vector<uint64_t> hist(8 * 256, 0);
    for (uint64_t c : codes)
        for (int d = 0; d < 8; ++d) ++hist[d * 256 + ((c >> (8 * d)) & 0xFF)];
    std::vector<uint64_t> tmp(n);
    for (int d = 0; d < 8; ++d) {
        uint64_t* h = hist.data() + d * 256;
        // When the first code's byte count equals n, every code shares that byte, so the pass is
        // skipped.
        if (h[(codes[0] >> (8 * d)) & 0xFF] == n) continue;
        uint64_t sum = 0;
        for (int v = 0; v < 256; ++v) {
            const uint64_t c = h[v];
            // Turns the counts into exclusive start offsets; the stable scatter below then keeps
            // the order from earlier passes.
            h[v] = sum;
            sum += c;
        }
        for (uint64_t c : codes) tmp[h[(c >> (8 * d)) & 0xFF]++] = c;
        // The swap leaves the latest pass in codes whatever the number of passes.
        codes.swap(tmp);
    }
}

// Times are shown in milliseconds and byte counts in decimal megabytes.
std::string timing_line(const QueryStats& s) {
    auto ms = [](double t) { return fixed(t * 1000.0, 1); };
    return "query_batch timing | kmers_in=" + grouped(s.n_kmers_in) + " buckets=" + grouped(s.n_buckets_touched) +
           " hits=" + grouped(s.n_hits) + " suf=" + fixed(static_cast<double>(s.n_suf_bytes) / 1e6, 1) +
           "MB dat=" + fixed(static_cast<double>(s.n_dat_bytes) / 1e6, 1) + "MB | suf_read=" + ms(s.t_suf_read) +
           "ms suf_decomp=" + ms(s.t_suffix_decomp) + "ms bsearch=" + ms(s.t_bsearch) + "ms dat_read=" +
           ms(s.t_dat_read) + "ms phase2=" + ms(s.t_phase2) + "ms unaccounted=" + ms(s.t_unaccounted) +
           "ms total=" + ms(s.t_total) + "ms";
}

// Returns an empty result, with stats_written left false, when the index has no suffix data or n
// is 0. A hit is kept only if count_at_least < count < count_at_most. csr_mode selects CSR rows or
// a code-to-cells map as the output.
BatchQueryResult PrefixIndex::query_batch(const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                                          uint32_t count_at_least, bool csr_mode,
                                          const NativeSection* section) const {
    BatchQueryResult result;
    if (!pi_suf_off_ || !suf_ptr_ || n == 0) return result;

    const NativeSection in_place;
    // The heavy loops run through section.run. A default-constructed section stands in when none
    // is given.
    const NativeSection& unlocked = section ? *section : in_place;
    QueryStats& st = result.stats;
    result.stats_written = true;
    st.n_kmers_in = n;
    const double t0 = perf_seconds();
    const int sbits = suffix_bits();
    const uint64_t smask = suffix_mask_;
    const uint8_t* suf = suf_ptr_;
    const uint64_t suf_size = suf_.size();

    // 1. Collect the touched buckets.
    Buckets b;
    b.reserve(std::min<uint64_t>(n + 256, kFirstBucketReserve));
    // Sorted codes meet every bucket in one run, so runs need no de-duplication; unsorted ones may
    // come back to a bucket, which the data-offset map then recognises.
    const bool sorted_codes = std::is_sorted(codes, codes + n);
    OffsetMap by_data_offset;
    // Groups consecutive codes with the same prefix (code >> sbits) into one run, and handles each
    // run once.
    for (uint64_t i = 0; i < n;) {
        const uint64_t prefix = codes[i] >> sbits;
        uint64_t j = i + 1;
        while (j < n && (codes[j] >> sbits) == prefix) ++j;
        i = j;
        if (prefix >= n_prefixes_) continue;
        const uint64_t so = suffix_offset(prefix);
        const uint32_t dl = data_length(prefix);
        // A zero suffix offset or zero data length marks an empty bucket, which no code can hit.
        if (so == 0 || dl == 0) continue;
        const uint64_t doff = data_offset(prefix);
        // Unsorted input can return to a bucket, and a repeat is recognised by its data offset.
        if (!sorted_codes && by_data_offset.find(doff) != kNone) continue;
        check_bucket(prefix);
        const uint32_t ns = load_u32(suf + so);
        // A block of n suffixes holds at least 8 + (n - 1) + n bytes.
        if (ns != 0 && suf_size - so < 2 * static_cast<uint64_t>(ns) + 7)
            corrupt("bucket " + std::to_string(prefix) + " claims " + std::to_string(ns) +
                    " suffixes, more than its suffix block can hold (" + paths_.suffixes_path + ")");
        // Keeps every bucket number below kNone, so it never collides with the sentinel.
        if (b.size() >= kNone - 1) throw OverflowError("too many buckets in one batch query");
        if (!sorted_codes) by_data_offset.insert(doff, static_cast<uint32_t>(b.size()));
        b.prefix.push_back(prefix);
        b.suf_off.push_back(so);
        b.dat_off.push_back(doff);
        b.dat_len.push_back(dl);
        b.n_stored.push_back(ns);
        // A bound, not the true end: there are ns - 1 deltas and ns counts, each at most 5 bytes,
        // after the 8-byte header.
        b.block_end.push_back(std::min(so + 10 * static_cast<uint64_t>(ns) + 8, suf_size));
    }
    const size_t nb = b.size();
    if (nb == 0) {
        st.t_total = perf_seconds() - t0;
        return result;
    }

    // 2. Order the buckets by suffix offset and ask for their suffix blocks.
    const double t1 = perf_seconds();
    std::vector<uint32_t> order;
    // Buckets already in file order need no permutation, so advise receives nullptr.
    const bool in_file_order = std::is_sorted(b.suf_off.begin(), b.suf_off.end());
    if (!in_file_order) {
        order.resize(nb);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t x, uint32_t y) { return b.suf_off[x] < b.suf_off[y]; });
    }
    unlocked.run([&] { advise(suf, suf_size, b, in_file_order ? nullptr : &order, MADV_WILLNEED); });
    st.t_suf_read = perf_seconds() - t1;

    // 3. Decode every touched bucket's suffixes into one shared array.
    const double t2 = perf_seconds();
    // Prefix sums of the stored counts. For example, buckets with 3 and 5 suffixes start at 0 and
    // 3, and the total is 8.
    b.first.resize(nb);
    uint64_t total = 0;
    for (size_t i = 0; i < nb; ++i) {
        b.first[i] = total;
        total += b.n_stored[i];
    }
    b.max_hit.assign(nb, kNone);
    b.kept.assign(nb, 0);
    b.counts_pos.assign(nb, 0);
    b.n_decoded.assign(nb, 0);
    // The spare element keeps both arrays non-empty when every touched bucket stores zero
    // suffixes.
    std::vector<uint32_t> suffixes(total + 1);
    std::vector<uint32_t> counts(total + 1, 0);
    uint64_t suf_bytes = 0;
    unlocked.run([&] {
        for (size_t i = 0; i < nb; ++i) {
            const uint32_t ns = b.n_stored[i];
            if (ns == 0) continue;
            const uint8_t* start = suf + b.suf_off[i];
            const uint8_t* p = start + 8;
            const uint8_t* end = suf + b.block_end[i];
            uint32_t* out = suffixes.data() + b.first[i];
            // Layout: the suffix count at +0, the first suffix as 4 raw bytes at +4, then ns - 1
            // varint deltas; the running sum gives ascending suffixes.
            uint32_t s = load_u32(start + 4);
            out[0] = s;
            for (uint32_t k = 1; k < ns; ++k) {
                uint32_t d;
                if (!read_varint(p, end, d))
                    corrupt("the suffix block of bucket " + std::to_string(b.prefix[i]) + " runs past its end (" +
                            paths_.suffixes_path + ")");
                s += d;
                out[k] = s;
            }
            // The counts start right where the deltas end; step 5 resumes from this offset.
            b.counts_pos[i] = static_cast<uint64_t>(p - suf);
            b.n_decoded[i] = ns;
            suf_bytes += static_cast<uint64_t>(p - start);
        }
        advise(suf, suf_size, b, nullptr, MADV_DONTNEED);
    });
    st.t_suffix_decomp = perf_seconds() - t2;

    // 4. Search every code in its bucket; misses are dropped.
    const double t3 = perf_seconds();
    std::vector<uint64_t> hit_code;
    uint32_t next_bucket = 0;  // sorted codes: runs with a bucket meet the buckets in collection order
    std::vector<uint32_t> hit_bucket, hit_index;
    const uint64_t hit_reserve = std::min<uint64_t>(n, kFirstHitReserve);
    hit_code.reserve(hit_reserve);
    hit_bucket.reserve(hit_reserve);
    hit_index.reserve(hit_reserve);
    for (uint64_t i = 0; i < n;) {
        const uint64_t prefix = codes[i] >> sbits;
        uint64_t j = i + 1;
        while (j < n && (codes[j] >> sbits) == prefix) ++j;
        const uint64_t run_start = i;
        i = j;
        if (prefix >= n_prefixes_ || suffix_offset(prefix) == 0 || data_length(prefix) == 0) continue;
        const uint32_t bk = sorted_codes ? next_bucket++ : by_data_offset.find(data_offset(prefix));
        if (bk == kNone) continue;
        if (bk >= nb) continue;
        // Two prefixes with one data offset were merged into one bucket in step 1; this check
        // catches that.
        if (b.prefix[bk] != prefix)
            corrupt("buckets " + std::to_string(b.prefix[bk]) + " and " + std::to_string(prefix) +
                    " share one data block (" + paths_.pi_path + ")");
        const uint32_t d = b.n_decoded[bk];
        if (d == 0) continue;
        const uint32_t* sfx = suffixes.data() + b.first[bk];
        uint32_t& max_hit = b.max_hit[bk];
        for (uint64_t c = run_start; c < j; ++c) {
            // Only the low sbits of the code (smask) are searched. A negative index means a miss.
            const int64_t idx = bsearch_suffix(sfx, d, static_cast<uint32_t>(codes[c] & smask));
            if (idx < 0) continue;
            const uint32_t ui = static_cast<uint32_t>(idx);
            // The largest hit per bucket bounds how many counts step 5 must decode.
            if (max_hit == kNone || ui > max_hit) max_hit = ui;
            hit_code.push_back(codes[c]);
            hit_bucket.push_back(bk);
            hit_index.push_back(ui);
        }
    }

    // 5. Decode the counts of each bucket up to its largest hit.
    unlocked.run([&] {
        for (size_t i = 0; i < nb; ++i) {
            const uint32_t h = b.max_hit[i];
            if (h == kNone) continue;
            const uint8_t* start = suf + b.counts_pos[i];
            const uint8_t* p = start;
            const uint8_t* end = suf + b.block_end[i];
            uint32_t* out = counts.data() + b.first[i];
            // Counts are decoded for suffix indices 0..h only. For example, h = 4 reads 5 varints;
            // the counts after h stay 0 and are never looked at.
            for (uint32_t m = 0; m <= h; ++m) {
                if (!read_varint(p, end, out[m]))
                    corrupt("the counts of bucket " + std::to_string(b.prefix[i]) + " run past its suffix block (" +
                            paths_.suffixes_path + ")");
            }
            suf_bytes += static_cast<uint64_t>(p - start);
        }
    });
    st.n_suf_bytes = suf_bytes;

    // 6. Keep the hits whose count lies strictly between the bounds (compacted in place).
    std::vector<uint32_t> kept_count;
    kept_count.reserve(hit_code.size());
    uint64_t touched = 0;
    for (size_t h = 0; h < hit_code.size(); ++h) {
        const uint32_t bk = hit_bucket[h];
        const uint32_t c = counts[b.first[bk] + hit_index[h]];
        // Both bounds are exclusive: with count_at_least 0 and count_at_most 10, counts 1 to 9 are
        // kept.
        if (!(count_at_least < c && c < count_at_most)) continue;
        // Compacting in place is sound because k <= h: writes never overtake reads.
        const size_t k = kept_count.size();
        hit_code[k] = hit_code[h];
        hit_bucket[k] = bk;
        hit_index[k] = hit_index[h];
        kept_count.push_back(c);
        if (b.kept[bk]++ == 0) ++touched;
    }
    const size_t n_kept = kept_count.size();
    hit_code.resize(n_kept);
    hit_bucket.resize(n_kept);
    hit_index.resize(n_kept);
    st.t_bsearch = perf_seconds() - t3;
    if (n_kept == 0) {
        st.t_total = perf_seconds() - t0;
        return result;
    }
    st.n_buckets_touched = touched;
    st.n_hits = n_kept;

    // 7. Order the kept hits by (bucket, suffix index) and read each touched data block once.
    const double t4 = perf_seconds();
    // Bucket in the high 32 bits and suffix index in the low 32, so one integer compare orders
    // hits by (bucket, index).
    auto packed = [&](size_t h) { return (static_cast<uint64_t>(hit_bucket[h]) << 32) | hit_index[h]; };
    std::vector<uint32_t> hit_order;
    bool hits_in_order = true;
    // Sorted input codes normally arrive in this order already, and then no permutation is built.
    for (size_t h = 1; h < n_kept && hits_in_order; ++h) hits_in_order = packed(h - 1) <= packed(h);
    if (!hits_in_order) {
        std::vector<uint64_t> keys(n_kept);
        for (size_t h = 0; h < n_kept; ++h) keys[h] = packed(h);
        hit_order.resize(n_kept);
        std::iota(hit_order.begin(), hit_order.end(), 0u);
        std::stable_sort(hit_order.begin(), hit_order.end(), [&](uint32_t x, uint32_t y) { return keys[x] < keys[y]; });
    }
    // Prefix sums of kept: the hits of bucket bk occupy positions hit_start[bk] through
    // hit_start[bk] + kept[bk] - 1 of the hit order.
    std::vector<uint64_t> hit_start(nb);
    uint64_t cells_capacity = 0, max_kept_len = 0;
    for (size_t i = 0, s = 0; i < nb; ++i) {
        hit_start[i] = s;
        s += b.kept[i];
        if (b.kept[i]) max_kept_len = std::max<uint64_t>(max_kept_len, b.dat_len[i]);
    }
    for (uint32_t c : kept_count) cells_capacity += c;

    CsrRows& rows = result.rows;
    rows.keys.reserve(n_kept);
    rows.indptr.reserve(n_kept + 1);
    rows.cells.resize(std::max<uint64_t>(cells_capacity, 1));
    // Any single kept data block fits, and merged reads may grow up to this size.
    std::vector<uint8_t> block(std::max<uint64_t>(max_kept_len, kReadSpan));
    std::vector<uint64_t> list_pos(4096);
    uint64_t dat_bytes = 0;
    {
        FileDescriptor fd(paths_.data_path);
        unlocked.run([&] {
            uint32_t* out = rows.cells.data();
            uint64_t j = 0;
            // The read in `block` covers [span_lo, span_hi) of "data.bin". Touched blocks that lie
            // close together in the file share one read; every block is read exactly once.
            uint64_t span_lo = 0, span_hi = 0;
            for (size_t bk = 0; bk < nb; ++bk) {
                const uint64_t len = b.dat_len[bk];
                const uint32_t nk = b.kept[bk];
                if (len == 0 || nk == 0) continue;
                const uint64_t off = b.dat_off[bk];
                // A block lying wholly inside the last read is served from the buffer without
                // another pread.
                if (!(off >= span_lo && off + len <= span_hi)) {
                    span_lo = off;
                    span_hi = off + len;
                    // Extends the span over later kept blocks. It stops at one that starts before
                    // span_hi, lies more than kReadGap past it, or would overflow the buffer.
                    // Example: span 0..1000 and next block 3000..3500: gap 2000 <= 4096, so the
                    // span becomes 0..3500.
                    for (size_t nx = bk + 1; nx < nb; ++nx) {
                        if (b.dat_len[nx] == 0 || b.kept[nx] == 0) continue;
                        const uint64_t end = b.dat_off[nx] + b.dat_len[nx];
                        if (b.dat_off[nx] < span_hi || b.dat_off[nx] - span_hi > kReadGap || end - span_lo > block.size())
                            break;
                        span_hi = end;
                    }
                    read_block(fd.get(), block.data(), span_hi - span_lo, span_lo, paths_.data_path);
                    dat_bytes += span_hi - span_lo;
                }
                const uint8_t* buf = block.data() + (off - span_lo);
                const uint32_t* cnt = counts.data() + b.first[bk];
                const uint32_t nd = b.n_decoded[bk];
                // With many hits, the offsets of lists 0..max_hit are tabulated in one pass; with
                // few, a forward walk is cheaper.
                const bool tabulated = nk > kWalkHitLimit;
                if (tabulated) {
                    const uint64_t upto = std::min<uint64_t>(nd, static_cast<uint64_t>(b.max_hit[bk]) + 1);
                    if (list_pos.size() < upto) list_pos.resize(upto + 256);
                    uint64_t pos = 0;
                    for (uint64_t m = 0; m < upto; ++m) {
                        list_pos[m] = pos;
                        pos = skip_cell_list(buf, pos, len, cnt[m]);
                    }
                }
                // Hits in a bucket come in ascending index, so the walk resumes where the last hit
                // stopped, and each list is skipped at most once.
                uint64_t walk_index = 0, walk_pos = 0;  // hits come in ascending suffix index
                for (uint64_t r = hit_start[bk]; r < hit_start[bk] + nk; ++r) {
                    const size_t h = hits_in_order ? r : hit_order[r];
                    const uint32_t i = hit_index[h];
                    if (i >= nd) continue;
                    uint64_t pos;
                    if (tabulated) {
                        pos = list_pos[i];
                    } else {
                        for (; walk_index < i; ++walk_index) walk_pos = skip_cell_list(buf, walk_pos, len, cnt[walk_index]);
                        pos = walk_pos;
                    }
                    const uint32_t c = kept_count[h];
                    // A list needs its 4-byte first cell inside the block, and its count must fit
                    // in the space reserved for cells.
                    if (pos >= len || len - pos < 4 || j + c > cells_capacity)
                        corrupt("the data block of bucket " + std::to_string(b.prefix[bk]) +
                                " is shorter than its counts (" + paths_.data_path + ")");
                    const uint8_t* p = buf + pos;
                    const uint8_t* end = buf + len;
                    uint32_t cell = load_u32(p);
                    p += 4;
                    out[j++] = cell;
                    for (uint32_t m = 1; m < c; ++m) {
                        uint32_t d;
                        if (!read_varint(p, end, d))
                            corrupt("a cell list of bucket " + std::to_string(b.prefix[bk]) +
                                    " runs past its data block (" + paths_.data_path + ")");
                        // A zero delta repeats the previous cell, so a row may hold fewer cells
                        // than its count.
                        if (d == 0) continue;  // a repeated cell is kept once
                        cell += d;
                        out[j++] = cell;
                    }
                    rows.keys.push_back(hit_code[h]);
                    rows.indptr.push_back(j);
                }
            }
            // Shrinks the cells to the entries actually written.
            rows.cells.resize(j);
        });
    }
    st.n_dat_bytes = dat_bytes;
    st.t_dat_read = perf_seconds() - t4;

    // 8. Build the result.
    const double t5 = perf_seconds();
    // Map mode copies each row into its own vector and then drops the CSR arrays. A repeated code
    // just replaces its entry.
    if (!csr_mode) {
        KmerCellMap& map = result.map;
        map.reserve(rows.size());
        for (uint64_t r = 0; r < rows.size(); ++r) {
            const uint64_t lo = rows.indptr[r], hi = rows.indptr[r + 1];
            if (lo == hi) continue;
            map.insert_or_assign(rows.keys[r], std::vector<uint32_t>(rows.cells.begin() + static_cast<ptrdiff_t>(lo),
                                                                    rows.cells.begin() + static_cast<ptrdiff_t>(hi)));
        }
        result.rows = CsrRows{};
    }
    st.t_phase2 = perf_seconds() - t5;
    st.t_total = perf_seconds() - t0;
    // The time left over after the measured phases, which covers setup and the gaps between them.
    st.t_unaccounted = st.t_total - st.t_phase2 - (st.t_suf_read + st.t_suffix_decomp + (st.t_bsearch + st.t_dat_read));
    st.full = true;
    return result;
}

// Copies and sorts the codes so query_batch takes the sorted path, then returns the map. Stats are
// copied out and the timing line is logged only when query_batch recorded stats.
KmerCellMap PrefixIndex::find_kmer_c(const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                                     uint32_t count_at_least, Host& host, QueryStats* stats, bool* stats_written,
                                     const NativeSection* section) const {
    if (stats_written) *stats_written = false;
    std::vector<uint64_t> sorted(codes, codes + n);
    sort_codes(sorted);
    BatchQueryResult r = query_batch(sorted.data(), n, count_at_most, count_at_least, false, section);
    if (r.stats_written) {
        if (stats) *stats = r.stats;
        if (stats_written) *stats_written = true;
        host.info(timing_line(r.stats));
    }
    return std::move(r.map);
}

}  // namespace tesko
