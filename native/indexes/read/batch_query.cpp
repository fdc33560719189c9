#include "indexes/read/batch_query.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/host.hpp"
#include "common/text_format.hpp"
#include "indexes/format/bucket_codec.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

namespace {

constexpr uint64_t kFirstHitReserve = 4194304;
// Above this many kept hits in one bucket, the cell list positions are tabulated in one pass
// instead of walking the block from its start for every hit.
constexpr uint32_t kWalkHitLimit = 4;
// Neighbouring data blocks are fetched together when the gap between them is at most kReadGap
// bytes and the whole read fits kReadSpan bytes: a positioned read costs far more than a few
// kilobytes of extra copying.
constexpr uint64_t kReadGap = 4096;
constexpr uint64_t kReadSpan = 1 << 20;

[[noreturn]] void corrupt(const std::string& what) { throw ValueError("Corrupt index: " + what); }

// Page ranges of the suffix blocks of the touched buckets, in file order, neighbours merged, so
// that page-cache advice costs one call per stretch of the file.
class PageRanges {
public:
    explicit PageRanges(uint64_t file_size)
        : down_(~(page() - 1)), file_hi_((file_size + page() - 1) & ~(page() - 1)) {}

    void add(uint64_t begin, uint64_t end) {
        const uint64_t lo = begin & down_;
        const uint64_t hi = std::min((end + page() - 1) & down_, file_hi_);
        if (hi <= lo) return;
        if (!r_.empty() && lo <= r_.back().second && hi >= r_.back().first) {
            r_.back().first = std::min(r_.back().first, lo);
            r_.back().second = std::max(r_.back().second, hi);
            return;
        }
        in_order_ = in_order_ && (r_.empty() || lo >= r_.back().first);
        r_.emplace_back(lo, hi);
    }
    // Buckets whose blocks do not lie in bucket order: sort the ranges by start and merge again.
    void finish() {
        if (in_order_) return;
        std::stable_sort(r_.begin(), r_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& x : r_) {
            if (!merged.empty() && x.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, x.second);
            else
                merged.push_back(x);
        }
        r_.swap(merged);
        in_order_ = true;
    }
    void advise(const uint8_t* base, int advice) const {
        for (const auto& x : r_) madvise(const_cast<uint8_t*>(base) + x.first, x.second - x.first, advice);
    }

private:
    static uint64_t page() {
        static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));  // a power of two
        return size;
    }
    uint64_t down_, file_hi_;
    bool in_order_ = true;
    std::vector<std::pair<uint64_t, uint64_t>> r_;
};

// Decodes `count` varints at p into out, never passing end; false when they run past it or break
// the varint rule. Without bound checks when the longest possible encoding fits.
inline bool read_varints(const uint8_t*& p, const uint8_t* end, uint32_t* out, uint64_t count) {
    if (static_cast<uint64_t>(end - p) >= kMaxVarintBytes * count) {
        bool ok = true;
        for (uint64_t m = 0; m < count; ++m) ok &= read_varint_unchecked(p, out[m]);
        return ok;
    }
    for (uint64_t m = 0; m < count; ++m)
        if (!read_varint(p, end, out[m])) return false;
    return true;
}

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

constexpr uint64_t kBrokenVarint = ~uint64_t{0};

// Position after `count` varints starting at pos, never beyond len; kBrokenVarint when one breaks
// the varint rule (a fifth byte above 0x0F, which includes a sixth byte). Eight bytes at a time:
// the terminators (high bit clear) of a word are counted at once and the wanted one is located
// from the lowest set bits; the last bytes of the block go one by one.
inline uint64_t skip_varints_fast(const uint8_t* buf, uint64_t pos, uint64_t len, uint64_t count) {
    constexpr uint64_t kLow = 0x0101010101010101ULL;
    uint64_t prev = 0;  // continuation flags (bit 0 of each byte) of the previous word
    while (count != 0 && len - pos >= 8) {
        uint64_t w;
        std::memcpy(&w, buf + pos, 8);
        uint64_t term = ~w & 0x8080808080808080ULL;
        const uint64_t cont = (w >> 7) & kLow;
        // Bytes preceded by four continuation bytes are fifth bytes: they must be at most 0x0F.
        const uint64_t fifth = ((cont << 8) | (prev >> 56)) & ((cont << 16) | (prev >> 48)) &
                               ((cont << 24) | (prev >> 40)) & ((cont << 32) | (prev >> 32));
        const uint64_t high_nibble = ((((w >> 4) & 0x0F0F0F0F0F0F0F0FULL) + 0x0F0F0F0F0F0F0F0FULL) >> 4) & kLow;
        const uint64_t bad = fifth & high_nibble;
        // Byte sum of the terminator flags by a multiply: a portable build has no population
        // count instruction and would call a library routine.
        const uint64_t k = ((term >> 7) * kLow) >> 56;
        if (k < count) {
            if (bad) return kBrokenVarint;
            count -= k;
            pos += 8;
            prev = cont;
            continue;
        }
        for (uint64_t i = 1; i < count; ++i) term &= term - 1;
        const uint64_t last = static_cast<uint64_t>(__builtin_ctzll(term)) >> 3;  // byte of the wanted terminator
        if (bad & (last == 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * (last + 1))) - 1)) return kBrokenVarint;
        return pos + last + 1;
    }
    // Continuation bytes carried in from the last word.
    uint32_t run = 0;
    for (int b = 7; b >= 0 && ((prev >> (8 * b)) & 1); --b) ++run;
    while (count != 0 && pos < len) {
        const uint8_t b = buf[pos++];
        if (run >= 4 && b > 0x0F) return kBrokenVarint;
        if (b < 0x80) {
            --count;
            run = 0;
        } else {
            ++run;
        }
    }
    return pos;
}

// Position after one cell list of `count` cells at pos (the first cell is 4 raw bytes).
inline uint64_t skip_cell_list(const uint8_t* buf, uint64_t pos, uint64_t len, uint32_t count) {
    if (count == 0 || len - pos < 4) return pos;
    if (count == 1 || len - pos == 4) return pos + 4;
    return skip_varints_fast(buf, pos + 4, len, count - 1);
}

}  // namespace

namespace {

// Above this many codes sharing the sorted top bits, a group is finished by std::sort instead of
// insertion (skewed batches must not turn the finishing pass quadratic).
constexpr uint64_t kInsertionRun = 32;

// LSD radix sort of codes[0, n) into out by the bits [low_bit, top_bit): one histogram pass for
// every digit, then one scatter per digit that is not shared by all codes. The first pass reads
// the input, the last one writes `out`; tmp holds n codes when more than one pass runs.
void radix_sort_bits(const uint64_t* __restrict codes, uint64_t n, int low_bit, int top_bit, uint64_t* __restrict out,
                     uint64_t* __restrict tmp) {
    const int bits = top_bit - low_bit;
    const int passes = (bits + 10) / 11;
    const int width = (bits + passes - 1) / passes;
    const uint64_t radix = uint64_t{1} << width;
    const uint64_t dmask = radix - 1;
    std::vector<uint64_t> hist(static_cast<size_t>(passes) * radix, 0);
    uint64_t* h = hist.data();
    if (passes == 2) {
        uint64_t* h1 = h + radix;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t c = codes[i] >> low_bit;
            ++h[c & dmask];
            ++h1[(c >> width) & dmask];
        }
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t c = codes[i] >> low_bit;
            for (int d = 0; d < passes; ++d) ++h[d * radix + ((c >> (width * d)) & dmask)];
        }
    }
    int digits[8];
    int n_digits = 0;  // a digit shared by every code costs no pass
    for (int d = 0; d < passes; ++d)
        if (h[d * radix + (((codes[0] >> low_bit) >> (width * d)) & dmask)] != n) digits[n_digits++] = d;
    if (n_digits == 0) {
        std::copy(codes, codes + n, out);
        return;
    }
    const uint64_t* src = codes;
    uint64_t* dst = n_digits % 2 ? out : tmp;
    for (int k = 0; k < n_digits; ++k) {
        const int d = digits[k];
        uint64_t* hd = h + d * radix;
        const int sh = low_bit + width * d;
        uint64_t sum = 0;
        for (uint64_t v = 0; v < radix; ++v) {
            const uint64_t c = hd[v];
            hd[v] = sum;
            sum += c;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t c = src[i];
            dst[hd[(c >> sh) & dmask]++] = c;
        }
        src = dst;
        dst = dst == out ? tmp : out;
    }
}

// Finishes v[0, n), already ordered by the bits from low_bit up: only codes sharing those bits can
// be out of order, and those groups are short, so one pass finds the rare descent and sorts just
// the group around it.
void sort_within_groups(uint64_t* v, uint64_t n, int low_bit) {
    for (uint64_t i = 1; i < n; ++i) {
        if (v[i] >= v[i - 1]) continue;
        const uint64_t g = v[i] >> low_bit;
        uint64_t lo = i - 1;
        while (lo > 0 && (v[lo - 1] >> low_bit) == g) --lo;
        uint64_t hi = i + 1;
        while (hi < n && (v[hi] >> low_bit) == g) ++hi;
        if (hi - lo > kInsertionRun) {
            std::sort(v + lo, v + hi);
        } else {
            for (uint64_t k = i; k < hi; ++k) {
                const uint64_t x = v[k];
                uint64_t j = k;
                for (; j > lo && v[j - 1] > x; --j) v[j] = v[j - 1];
                v[j] = x;
            }
        }
        i = hi - 1;
    }
}

}  // namespace

namespace {

// Sorts the unsorted codes[0, n) into out (n slots). tmp() supplies n more slots when more than
// one radix pass runs.
template <class Tmp>
void sort_into(const uint64_t* codes, uint64_t n, uint64_t* out, Tmp&& tmp) {
    uint64_t differ = 0;
    for (uint64_t i = 0; i < n; ++i) differ |= codes[i] ^ codes[0];
    if (n < 4096 || differ == 0) {
        std::copy(codes, codes + n, out);
        std::sort(out, out + n);
        return;
    }
    const int top = 64 - __builtin_clzll(differ);
    // Radix passes over the top bits only, about log2(n) + 2 of them in at most 11-bit digits: a
    // group of codes sharing those bits then holds a quarter of a code on average, and the
    // finishing pass orders the few groups with more than one. Far cheaper than passes over all
    // the differing bits, each of which scatters the whole batch through memory.
    const int log_n = 64 - __builtin_clzll(n);
    const int low = std::max(0, top - (log_n + 2));
    radix_sort_bits(codes, n, low, top, out, top - low > 11 ? tmp() : nullptr);
    if (low > 0) sort_within_groups(out, n, low);
}

// A touched bucket as found by the collection pass: its run of codes and its table entries.
struct BucketRun {
    uint64_t prefix, begin, end, so, doff;
    uint32_t dl, ns;
};

// A bucket with kept hits; its hits follow those of the previous one in the kept-hit arrays.
struct KeptBucket {
    uint64_t prefix, off;
    uint32_t len, n_hits;
};

struct RunHit {
    uint32_t index;  // suffix index in the bucket
    uint64_t code;   // position of the code
};

// Above this many bytes, the scratch of a finished query is released instead of kept: one huge
// batch must not pin its working memory for the life of the index.
constexpr uint64_t kScratchKeepBytes = uint64_t{256} << 20;

template <class V>
uint64_t capacity_bytes(const V& v) {
    return v.capacity() * sizeof(typename V::value_type);
}

}  // namespace

struct QueryScratch {
    RawVector<uint64_t> sorted, sort_tmp;
    std::vector<BucketRun> runs;
    std::vector<KeptBucket> kept;
    RawVector<uint64_t> hit_code;
    RawVector<uint32_t> hit_index, hit_count, count_store, sfx, cnt;
    std::vector<RunHit> run_hit;
    RawVector<uint8_t> block;
    RawVector<uint64_t> list_pos;

    uint64_t bytes() const {
        return capacity_bytes(sorted) + capacity_bytes(sort_tmp) + capacity_bytes(runs) + capacity_bytes(kept) +
               capacity_bytes(hit_code) + capacity_bytes(hit_index) + capacity_bytes(hit_count) +
               capacity_bytes(count_store) + capacity_bytes(sfx) + capacity_bytes(cnt) + capacity_bytes(run_hit) +
               capacity_bytes(block) + capacity_bytes(list_pos);
    }
};

void QueryScratchDeleter::operator()(QueryScratch* s) const { delete s; }

QueryScratch* PrefixIndex::acquire_scratch(bool& shared) const {
    // Taken by a query on another thread: that query keeps it, this one works on its own.
    shared = false;
    if (scratch_busy_.exchange(true, std::memory_order_acquire)) return new QueryScratch;
    try {
        if (!scratch_) scratch_.reset(new QueryScratch);
    } catch (...) {
        scratch_busy_.store(false, std::memory_order_release);
        throw;
    }
    shared = true;
    return scratch_.get();
}

void PrefixIndex::release_scratch(QueryScratch* s, bool shared) const {
    if (!shared) {
        delete s;
        return;
    }
    if (s->bytes() > kScratchKeepBytes) scratch_.reset();
    scratch_busy_.store(false, std::memory_order_release);
}

namespace {

class ScratchLease {
public:
    explicit ScratchLease(const PrefixIndex& index) : index_(index), s_(index.acquire_scratch(shared_)) {}
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() { index_.release_scratch(s_, shared_); }
    QueryScratch& get() { return *s_; }

private:
    const PrefixIndex& index_;
    bool shared_ = false;
    QueryScratch* s_;
};

// Decodes one cell difference. Differences of sorted cell lists mostly take one or two bytes:
// those are decoded from a 16-bit load without a data-dependent branch; longer ones take the
// general path, which clears `ok` on a varint that breaks the rule. Needs kMaxVarintBytes
// readable bytes at p.
inline uint32_t read_cell_delta(const uint8_t*& p, bool& ok) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    const uint32_t x = w;  // little-endian: byte 0 in the low bits
    if ((x & 0x8080u) == 0x8080u) [[unlikely]] {
        uint32_t v = 0;
        if (!read_varint_unchecked(p, v)) {
            ok = false;
            p += 1;  // keeps the loop moving; the list is reported as corrupt
        }
        return v;
    }
    const uint32_t more = (x >> 7) & 1;  // 1 when a second byte follows
    p += 1 + more;
    return (x & 0x7Fu) | (((x >> 1) & 0x3F80u) & (0u - more));
}

}  // namespace

std::vector<uint64_t> sorted_codes(const uint64_t* codes, uint64_t n) { return sorted_codes(codes, n, 0); }

std::vector<uint64_t> sorted_codes(const uint64_t* codes, uint64_t n, int /*suffix_bits*/) {
    if (std::is_sorted(codes, codes + n)) return std::vector<uint64_t>(codes, codes + n);
    std::vector<uint64_t> out(n);
    std::unique_ptr<uint64_t[]> tmp;
    sort_into(codes, n, out.data(), [&] {
        tmp.reset(new uint64_t[n]);
        return tmp.get();
    });
    return out;
}

void sort_codes(std::vector<uint64_t>& codes) { codes = sorted_codes(codes.data(), codes.size()); }

std::string timing_line(const QueryStats& s) {
    auto ms = [](double t) { return fixed(t * 1000.0, 1); };
    return "query_batch timing | kmers_in=" + grouped(s.n_kmers_in) + " buckets=" + grouped(s.n_buckets_touched) +
           " hits=" + grouped(s.n_hits) + " suf=" + fixed(static_cast<double>(s.n_suf_bytes) / 1e6, 1) +
           "MB dat=" + fixed(static_cast<double>(s.n_dat_bytes) / 1e6, 1) + "MB | suf_read=" + ms(s.t_suf_read) +
           "ms suf_decomp=" + ms(s.t_suffix_decomp) + "ms bsearch=" + ms(s.t_bsearch) + "ms dat_read=" +
           ms(s.t_dat_read) + "ms phase2=" + ms(s.t_phase2) + "ms unaccounted=" + ms(s.t_unaccounted) +
           "ms total=" + ms(s.t_total) + "ms";
}

BatchQueryResult PrefixIndex::query_batch(const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                                          uint32_t count_at_least, bool csr_mode,
                                          const NativeSection* section) const {
    BatchQueryResult result;
    const Pin pin(*this);  // a close on another thread waits for this query
    if (!pin.ok() || !pi_suf_off_ || !suf_ptr_ || n == 0) return result;

    const NativeSection in_place;
    const NativeSection& unlocked = section ? *section : in_place;
    ScratchLease lease(*this);
    QueryScratch& s = lease.get();
    const int sbits = suffix_bits();

    // Sorted codes meet every bucket in exactly one run and every hit in (bucket, suffix index)
    // order, which lets each bucket be decoded, searched and filtered in one visit. Unsorted codes
    // are answered from a sorted copy.
    if (!std::is_sorted(codes, codes + n)) {
        s.sorted.resize(n);
        sort_into(codes, n, s.sorted.data(), [&] {
            s.sort_tmp.resize(n);
            return s.sort_tmp.data();
        });
        codes = s.sorted.data();
    }

    QueryStats& st = result.stats;
    result.stats_written = true;
    st.n_kmers_in = n;
    const double t0 = perf_seconds();
    const uint64_t smask = suffix_mask_;
    const uint8_t* suf = suf_ptr_;
    const uint64_t suf_size = suf_.size();

    // 1. Check the touched buckets, note their runs of codes and table entries, and gather the
    // pages of their suffix blocks.
    PageRanges pages(suf_size);
    std::vector<BucketRun>& runs = s.runs;
    runs.clear();
    for (uint64_t i = 0; i < n;) {
        const uint64_t prefix = codes[i] >> sbits;
        uint64_t j = i + 1;
        while (j < n && (codes[j] >> sbits) == prefix) ++j;
        const uint64_t begin = i;
        i = j;
        if (prefix >= n_prefixes_) continue;
        const uint64_t so = suffix_offset(prefix);
        const uint32_t dl = data_length(prefix);
        if (so == 0 || dl == 0) continue;
        const uint64_t doff = data_offset(prefix);
        // The bounds of check_bucket on the entries at hand; it names the fault when one fails.
        if (so < 4 || so > suf_size || suf_size - so < 8 || doff > dat_size_ || dat_size_ - doff < dl) [[unlikely]]
            check_bucket(prefix);
        const uint32_t ns = load_u32(suf + so);
        // A block of n suffixes holds at least 8 + (n - 1) + n bytes.
        if (ns != 0 && suf_size - so < 2 * static_cast<uint64_t>(ns) + 7)
            corrupt("bucket " + std::to_string(prefix) + " claims " + std::to_string(ns) +
                    " suffixes, more than its suffix block can hold (" + paths_.suffixes_path + ")");
        pages.add(so, so + 10 * static_cast<uint64_t>(ns) + 8);
        runs.push_back(BucketRun{prefix, begin, j, so, doff, dl, ns});
    }
    if (runs.empty()) {
        st.t_total = perf_seconds() - t0;
        return result;
    }

    // 2. Ask for the suffix blocks in file order.
    const double t1 = perf_seconds();
    pages.finish();
    unlocked.run([&] { pages.advise(suf, MADV_WILLNEED); });
    st.t_suf_read = perf_seconds() - t1;

    // 3. One visit per bucket: decode its suffixes, merge its (ascending) codes against them,
    // decode the counts up to the largest hit and keep the hits whose count lies strictly between
    // the bounds. The kept hits come out in (bucket, suffix index) order.
    const double t2 = perf_seconds();
    std::vector<KeptBucket>& kept = s.kept;
    RawVector<uint64_t>& hit_code = s.hit_code;
    RawVector<uint32_t>&hit_index = s.hit_index, &hit_count = s.hit_count, &count_store = s.count_store;
    RawVector<uint32_t>&sfx = s.sfx, &cnt = s.cnt;
    std::vector<RunHit>& run_hit = s.run_hit;
    kept.clear();
    hit_code.clear();
    hit_index.clear();
    hit_count.clear();
    count_store.clear();
    const uint64_t hit_reserve = std::min<uint64_t>(n, kFirstHitReserve);
    hit_code.reserve(hit_reserve);
    hit_index.reserve(hit_reserve);
    hit_count.reserve(hit_reserve);
    kept.reserve(std::min<uint64_t>(runs.size(), kFirstHitReserve));
    count_store.reserve(hit_reserve);
    if (sfx.size() < 256) sfx.resize(256);
    if (cnt.size() < 256) cnt.resize(256);
    uint64_t suf_bytes = 0, cells_capacity = 0, max_kept_len = 0;
    unlocked.run([&] {
        for (const BucketRun& b : runs) {
            const uint64_t prefix = b.prefix;
            const uint64_t so = b.so;
            const uint32_t ns = b.ns;
            if (ns == 0) continue;
            const uint8_t* start = suf + so;
            const uint8_t* p = start + 8;
            const uint8_t* end = suf + std::min(so + 10 * static_cast<uint64_t>(ns) + 8, suf_size);
            if (sfx.size() < ns) sfx.resize(ns + 256);
            // A local pointer: through the captured vector the compiler reloads it on every step.
            uint32_t* const sf = sfx.data();
            sf[0] = load_u32(start + 4);
            if (!read_varints(p, end, sf + 1, ns - 1))
                corrupt("the suffix block of bucket " + std::to_string(prefix) +
                        " holds a broken varint or runs past its end (" + paths_.suffixes_path + ")");
            // A delta of 0 or one that wraps around breaks the ascending order every reader relies on.
            bool descending = false;
            for (uint32_t k = 1; k < ns; ++k) {
                const uint32_t v = sf[k] + sf[k - 1];
                descending |= v <= sf[k - 1];
                sf[k] = v;
            }
            if (descending || sf[ns - 1] > smask)
                corrupt("bucket " + std::to_string(prefix) + " stores suffixes that are not strictly ascending or " +
                        "wider than l_suffix=" + std::to_string(geometry_.l_suffix) + " (" + paths_.suffixes_path + ")");
            suf_bytes += static_cast<uint64_t>(p - start);

            run_hit.clear();
            uint32_t k = 0;
            for (uint64_t c = b.begin; c < b.end; ++c) {
                const uint32_t t = static_cast<uint32_t>(codes[c] & smask);
                while (k + 1 < ns && sf[k] < t) ++k;
                if (sf[k] == t) run_hit.push_back(RunHit{k, c});
            }
            if (run_hit.empty()) continue;

            const uint32_t max_hit = run_hit.back().index;
            if (cnt.size() <= max_hit) cnt.resize(static_cast<size_t>(max_hit) + 256);
            const uint8_t* counts_start = p;
            if (!read_varints(p, end, cnt.data(), uint64_t{max_hit} + 1))
                corrupt("the counts of bucket " + std::to_string(prefix) +
                        " hold a broken varint or run past its suffix block (" + paths_.suffixes_path + ")");
            suf_bytes += static_cast<uint64_t>(p - counts_start);

            const uint64_t hits_begin = hit_code.size();
            uint32_t max_kept = 0;
            for (const RunHit& h : run_hit) {
                const uint32_t c = cnt[h.index];
                if (!(count_at_least < c && c < count_at_most)) continue;
                // A list of c cells takes at least c + 3 bytes: no output is sized for a count the
                // data block cannot hold.
                if (uint64_t{c} + 3 > b.dl)
                    corrupt("bucket " + std::to_string(prefix) + " counts " + std::to_string(c) +
                            " cells for one k-mer, more than its data block of " + std::to_string(b.dl) +
                            " bytes can hold (" + paths_.data_path + ")");
                hit_code.push_back(codes[h.code]);
                hit_index.push_back(h.index);
                hit_count.push_back(c);
                cells_capacity += c;
                max_kept = h.index;
            }
            const uint64_t n_hits = hit_code.size() - hits_begin;
            if (n_hits == 0) continue;
            kept.push_back(KeptBucket{prefix, b.doff, b.dl, static_cast<uint32_t>(n_hits)});
            count_store.insert(count_store.end(), cnt.begin(), cnt.begin() + max_kept + 1);
            max_kept_len = std::max<uint64_t>(max_kept_len, b.dl);
        }
    });
    st.n_suf_bytes = suf_bytes;
    st.t_bsearch = perf_seconds() - t2;

    const double t3 = perf_seconds();
    unlocked.run([&] { pages.advise(suf, MADV_DONTNEED); });
    st.t_suffix_decomp = perf_seconds() - t3;

    const size_t n_kept = hit_code.size();
    if (n_kept == 0) {
        st.t_total = perf_seconds() - t0;
        return result;
    }
    st.n_buckets_touched = kept.size();
    st.n_hits = n_kept;

    // 4. Read each touched data block once and decode the kept cell lists.
    const double t4 = perf_seconds();
    CsrRows& rows = result.rows;
    rows.keys.resize(n_kept);
    rows.indptr.resize(n_kept + 1);
    rows.indptr[0] = 0;
    rows.cells.resize(std::max<uint64_t>(cells_capacity, 1));
    RawVector<uint8_t>& block = s.block;
    if (block.size() < std::max<uint64_t>(max_kept_len, kReadSpan)) block.resize(std::max<uint64_t>(max_kept_len, kReadSpan));
    RawVector<uint64_t>& list_pos = s.list_pos;
    if (list_pos.size() < 4096) list_pos.resize(4096);
    uint64_t dat_bytes = 0;
    {
        FileDescriptor fd(paths_.data_path);
        unlocked.run([&] {
            uint32_t* out = rows.cells.data();
            uint64_t* keys = rows.keys.data();
            uint64_t* indptr = rows.indptr.data();
            uint64_t j = 0, row = 0;
            uint32_t max_cell = 0;
            // The read in `block` covers [span_lo, span_hi) of "data.bin". Touched blocks that lie
            // close together in the file share one read; every block is read exactly once.
            uint64_t span_lo = 0, span_hi = 0;
            uint64_t hits_begin = 0, counts_begin = 0;
            for (size_t kb = 0; kb < kept.size(); ++kb) {
                const KeptBucket& x = kept[kb];
                const uint64_t len = x.len;
                const uint64_t off = x.off;
                if (!(off >= span_lo && off + len <= span_hi)) {
                    span_lo = off;
                    span_hi = off + len;
                    for (size_t nx = kb + 1; nx < kept.size(); ++nx) {
                        const uint64_t next_off = kept[nx].off;
                        const uint64_t end = next_off + kept[nx].len;
                        if (next_off < span_hi || next_off - span_hi > kReadGap || end - span_lo > block.size()) break;
                        span_hi = end;
                    }
                    read_block(fd.get(), block.data(), span_hi - span_lo, span_lo, paths_.data_path);
                    dat_bytes += span_hi - span_lo;
                }
                const uint8_t* buf = block.data() + (off - span_lo);
                const uint8_t* buf_end = buf + len;
                const uint32_t* cnt_of = count_store.data() + counts_begin;
                const uint64_t n_counts = uint64_t{hit_index[hits_begin + x.n_hits - 1]} + 1;
                counts_begin += n_counts;
                const bool tabulated = x.n_hits > kWalkHitLimit;
                if (tabulated) {
                    if (list_pos.size() < n_counts) list_pos.resize(n_counts + 256);
                    uint64_t pos = 0;
                    for (uint64_t m = 0; m < n_counts; ++m) {
                        list_pos[m] = pos;
                        pos = skip_cell_list(buf, pos, len, cnt_of[m]);
                        if (pos == kBrokenVarint) [[unlikely]]
                            corrupt("a cell list of bucket " + std::to_string(x.prefix) + " holds a broken varint (" +
                                    paths_.data_path + ")");
                    }
                }
                uint64_t walk_index = 0, walk_pos = 0;  // hits come in ascending suffix index
                const uint64_t hits_end = hits_begin + x.n_hits;
                for (uint64_t r = hits_begin; r < hits_end; ++r) {
                    const uint32_t i = hit_index[r];
                    uint64_t pos;
                    if (tabulated) {
                        pos = list_pos[i];
                    } else {
                        for (; walk_index < i; ++walk_index) {
                            walk_pos = skip_cell_list(buf, walk_pos, len, cnt_of[walk_index]);
                            if (walk_pos == kBrokenVarint) [[unlikely]]
                                corrupt("a cell list of bucket " + std::to_string(x.prefix) +
                                        " holds a broken varint (" + paths_.data_path + ")");
                        }
                        pos = walk_pos;
                    }
                    const uint32_t c = hit_count[r];
                    if (pos >= len || len - pos < 4 || j + c > cells_capacity)
                        corrupt("the data block of bucket " + std::to_string(x.prefix) +
                                " is shorter than its counts (" + paths_.data_path + ")");
                    const uint8_t* p = buf + pos;
                    uint32_t cell = load_u32(p);
                    p += 4;
                    out[j++] = cell;
                    max_cell = std::max(max_cell, cell);
                    // A repeated cell (difference 0) is kept once: the slot is rewritten by the next.
                    if (static_cast<uint64_t>(buf_end - p) >= kMaxVarintBytes * (c - 1)) {
                        bool ok = true;
                        for (uint32_t m = 1; m < c; ++m) {
                            const uint32_t d = read_cell_delta(p, ok);
                            cell += d;
                            out[j] = cell;
                            j += d != 0;
                            // Every cell, not the last of a list: a corrupt list may wrap around.
                            max_cell = std::max(max_cell, cell);
                        }
                        if (!ok) [[unlikely]]
                            corrupt("a cell list of bucket " + std::to_string(x.prefix) + " holds a broken varint (" +
                                    paths_.data_path + ")");
                    } else {
                        for (uint32_t m = 1; m < c; ++m) {
                            uint32_t d;
                            if (!read_varint(p, buf_end, d))
                                corrupt("a cell list of bucket " + std::to_string(x.prefix) +
                                        " holds a broken varint or runs past its data block (" + paths_.data_path + ")");
                            cell += d;
                            out[j] = cell;
                            j += d != 0;
                            // Every cell, not the last of a list: a corrupt list may wrap around.
                            max_cell = std::max(max_cell, cell);
                        }
                    }
                    keys[row] = hit_code[r];
                    indptr[++row] = j;
                }
                hits_begin = hits_end;
            }
            rows.cells.resize(j);
            rows.max_cell = max_cell;
        });
    }
    st.n_dat_bytes = dat_bytes;
    st.t_dat_read = perf_seconds() - t4;

    // 5. Build the result.
    const double t5 = perf_seconds();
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
    st.t_unaccounted = st.t_total - st.t_phase2 - (st.t_suf_read + st.t_suffix_decomp + (st.t_bsearch + st.t_dat_read));
    st.full = true;
    return result;
}

KmerCellMap PrefixIndex::find_kmer_c(const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                                     uint32_t count_at_least, Host& host, QueryStats* stats, bool* stats_written,
                                     const NativeSection* section) const {
    if (stats_written) *stats_written = false;
    // The core sorts unsorted codes in its reusable scratch.
    BatchQueryResult r = query_batch(codes, n, count_at_most, count_at_least, false, section);
    if (r.stats_written) {
        if (stats) *stats = r.stats;
        if (stats_written) *stats_written = true;
        host.info(timing_line(r.stats));
    }
    return std::move(r.map);
}

}  // namespace tesko
