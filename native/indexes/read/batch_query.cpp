#include "indexes/read/batch_query.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include "common/clock.hpp"
#include "common/code_sort.hpp"
#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/host.hpp"
#include "common/text_format.hpp"
#include "indexes/format/bucket_codec.hpp"
#include "indexes/format/cell_list_offsets.hpp"
#include "indexes/format/varint.hpp"
#include "indexes/read/compact_cells.hpp"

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

// Every message here names its bucket ("bucket N") and ends with the file in parentheses.
[[noreturn]] void corrupt(const std::string& what) {
    const size_t open = what.rfind(" (");
    const bool named = open != std::string::npos && what.back() == ')';
    const std::string file = named ? what.substr(open + 2, what.size() - open - 3) : std::string();
    const size_t at = what.find("bucket ");
    const int64_t bucket = at == std::string::npos ? -1 : std::strtoll(what.c_str() + at + 7, nullptr, 10);
    throw CorruptIndex::of(file, bucket, what);
}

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

// Data blocks straight from the mapping when their pages are in the page cache: a positioned read
// of a cached page only copies it. Residency comes from mincore() over a window of pages at a time,
// so that neighbouring blocks share one call; a block with any page missing is left to positioned
// reads, which fetch cold stretches in one request instead of a fault per page.
class ResidentBlocks {
public:
    ResidentBlocks(const uint8_t* map, uint64_t size)
        : map_(map), size_(size), shift_(static_cast<unsigned>(__builtin_ctzll(page_size()))),
          map_end_(map ? round_up(reinterpret_cast<uintptr_t>(map) + size) : 0) {}

    // The block [off, off + len) inside the mapping when it lies within the file and all its pages
    // are cached; null otherwise (the caller reads it, and a block outside the file fails there).
    [[gnu::always_inline]] const uint8_t* block(uint64_t off, uint64_t len) {
        if (!map_ || len == 0 || off > size_ || size_ - off < len) return nullptr;
        const uintptr_t lo = (reinterpret_cast<uintptr_t>(map_ + off) >> shift_) << shift_;
        const uintptr_t hi = round_up(reinterpret_cast<uintptr_t>(map_ + off + len));
        if (lo < win_lo_ || hi > win_hi_) {
            win_lo_ = lo;
            win_hi_ = std::max(hi, std::min(lo + (kWindowPages << shift_), map_end_));
            vec_.resize((win_hi_ - win_lo_) >> shift_);
            if (mincore(reinterpret_cast<void*>(win_lo_), win_hi_ - win_lo_, vec_.data()) != 0) {
                win_lo_ = win_hi_ = 0;
                return nullptr;
            }
        }
        // Page indices by shifts: this runs once per touched bucket, where a division would show.
        for (uintptr_t i = (lo - win_lo_) >> shift_, e = (hi - win_lo_) >> shift_; i < e; ++i)
            if (!(vec_[i] & 1)) return nullptr;
        return map_ + off;
    }
    // Where reading may go on after a cached block that ends at `end`: to the end of its last page,
    // which is resident, never past the file.
    const uint8_t* readable_end(const uint8_t* end) const {
        const uintptr_t e = std::min<uintptr_t>(round_up(reinterpret_cast<uintptr_t>(end)),
                                                reinterpret_cast<uintptr_t>(map_ + size_));
        return map_ + (e - reinterpret_cast<uintptr_t>(map_));
    }
    // The mapping of the whole file, or null when blocks must be read.
    const uint8_t* mapping() const { return map_; }

private:
    static constexpr uint64_t kWindowPages = 8192;
    static uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }  // a power of two
    uintptr_t round_up(uintptr_t a) const { return ((a >> shift_) + ((a & ((uintptr_t{1} << shift_) - 1)) != 0)) << shift_; }

    const uint8_t* map_;
    uint64_t size_;
    unsigned shift_;
    uintptr_t map_end_;
    uintptr_t win_lo_ = 0, win_hi_ = 0;
    std::vector<unsigned char> vec_;
};


// Blocks this many buckets ahead are asked into the cache while the current one is decoded: a
// touched bucket's blocks lie on pages of their own in files far larger than the cache, and a
// miss per bucket would otherwise stall every step.
constexpr size_t kPrefetchAhead = 16;
constexpr uint64_t kPrefetchLines = 8;
// Codes ahead whose bucket's suffix count is prefetched while the bucket runs are collected.
constexpr uint64_t kCollectAhead = 48;

// Starts loading up to kPrefetchLines cache lines of [p, p + len) of a mapping. A prefetch never
// faults, so a page that is not resident costs nothing here.
inline void prefetch_block(const uint8_t* p, uint64_t len) {
    const uint64_t lines = std::min<uint64_t>((len + 63) / 64, kPrefetchLines);
    for (uint64_t l = 0; l < lines; ++l) __builtin_prefetch(p + 64 * l);
}

// Position after one cell list of `count` cells at pos (pos <= len); kBrokenVarint when one of
// its varints breaks the rule.
inline uint64_t skip_cell_list(const uint8_t* buf, uint64_t pos, uint64_t len, uint32_t count) {
    bool broken = false;
    const uint64_t n = cell_list_bytes(buf + pos, len - pos, count, &broken);
    return broken ? kBrokenVarint : pos + n;
}

}  // namespace

namespace {

// A touched bucket as found by the collection pass: its run of codes and its table entries. `ns`
// is its suffix count, or with cell list offsets the bytes up to the next bucket's suffix block
// (a prefetch hint; the count is read where the bucket is searched).
struct BucketRun {
    uint64_t prefix, begin, end, so, doff;
    uint32_t dl, ns;
};

// A bucket with kept hits; its hits follow those of the previous one in the kept-hit arrays.
struct KeptBucket {
    uint64_t prefix, off;
    uint32_t len, n_hits, ns;
};

// With cell list offsets: the part [lo, hi) of a kept bucket's data block its hits need.
struct BlockRange {
    uint32_t lo, hi;
    bool whole = false;  // a bucket asked densely: hits found in its whole block, counts from its first k-mer
};

// Where a decoded bucket's suffixes went in the group buffer, and its counts that follow them.
struct DecodedRun {
    uint64_t first;  // position of suffix 0 in the group buffer
    const uint8_t* counts;
    const uint8_t* end;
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
    RawVector<RunHit> run_hit;
    std::vector<DecodedRun> decoded;
    RawVector<uint8_t> block;
    RawVector<uint64_t> list_pos;
    RawVector<uint32_t> hit_base;  // with cell list offsets: where each hit's walk starts in its block
    std::vector<BlockRange> ranges;
    CompactCells compact;

    uint64_t bytes() const {
        return capacity_bytes(sorted) + capacity_bytes(sort_tmp) + capacity_bytes(runs) + capacity_bytes(kept) +
               capacity_bytes(hit_code) + capacity_bytes(hit_index) + capacity_bytes(hit_count) +
               capacity_bytes(count_store) + capacity_bytes(sfx) + capacity_bytes(cnt) + capacity_bytes(run_hit) + capacity_bytes(decoded) +
               capacity_bytes(block) + capacity_bytes(list_pos) + capacity_bytes(hit_base) + capacity_bytes(ranges) + compact.bytes();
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
    if (s->bytes() > kScratchKeepBytes && scratch_holds_.load(std::memory_order_acquire) == 0) scratch_.reset();
    scratch_busy_.store(false, std::memory_order_release);
}

PrefixIndex::ScratchHold::ScratchHold(const PrefixIndex& index) : index_(index) {
    index_.scratch_holds_.fetch_add(1, std::memory_order_acq_rel);
}

PrefixIndex::ScratchHold::~ScratchHold() {
    if (index_.scratch_holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Taken by a query: that query applies the bound when it ends.
    if (index_.scratch_busy_.exchange(true, std::memory_order_acquire)) return;
    if (index_.scratch_ && index_.scratch_->bytes() > kScratchKeepBytes) index_.scratch_.reset();
    index_.scratch_busy_.store(false, std::memory_order_release);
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

// Cells stored as they are, their largest noted (the map answer and the CSR fallback need it).
struct RawCells {
    uint32_t max = 0;
    [[gnu::always_inline]] uint32_t operator()(uint32_t cell) {
        max = std::max(max, cell);
        return cell;
    }
};

// Decodes the cell list of `c` cells at `pos` of a data block (`len` bytes at buf, ending at
// buf_end) into out[j...], a repeated cell (difference 0) kept once, and returns the position
// after it. Raises the corruption error when the list does not fit its block or the output.
// Bytes up to `readable` (at or past buf_end) may be read: a list near its block's end then still
// takes the fast path, and one that ran past the end is caught after it.
template <class Cells>
[[gnu::always_inline]] inline const uint8_t* decode_cell_list(const uint8_t* buf, const uint8_t* buf_end,
                                                             const uint8_t* readable, uint64_t pos,
                                                             uint64_t len, uint32_t c, uint32_t* out, uint64_t& j,
                                                             uint64_t cells_capacity, Cells& cells,
                                                             uint64_t prefix, const std::string& data_path) {
    if (pos >= len || len - pos < 4 || j + c > cells_capacity)
        corrupt("the data block of bucket " + std::to_string(prefix) + " is shorter than its counts (" + data_path +
                ")");
    const uint8_t* p = buf + pos;
    uint32_t cell = load_u32(p);
    p += 4;
    out[j++] = cells(cell);
    // The slot of a repeated cell is rewritten by the next one. Every cell goes through `cells`,
    // not only the last of a list: a corrupt list may wrap around.
    if (static_cast<uint64_t>(readable - p) >= kMaxVarintBytes * (uint64_t{c} - 1)) {
        bool ok = true;
        for (uint32_t m = 1; m < c; ++m) {
            const uint32_t d = read_cell_delta(p, ok);
            cell += d;
            out[j] = cells(cell);
            j += d != 0;
        }
        if (p > buf_end) [[unlikely]]
            corrupt("a cell list of bucket " + std::to_string(prefix) +
                    " holds a broken varint or runs past its data block (" + data_path + ")");
        if (!ok) [[unlikely]]
            corrupt("a cell list of bucket " + std::to_string(prefix) + " holds a broken varint (" + data_path + ")");
    } else {
        for (uint32_t m = 1; m < c; ++m) {
            uint32_t d;
            if (!read_varint(p, buf_end, d))
                corrupt("a cell list of bucket " + std::to_string(prefix) +
                        " holds a broken varint or runs past its data block (" + data_path + ")");
            cell += d;
            out[j] = cells(cell);
            j += d != 0;
        }
    }
    return p;
}

}  // namespace

namespace {

// Above this many decoded suffixes, the buckets decoded so far are searched before the next ones
// are decoded: the decoded blocks stay in cache for their search, and decoding and searching are
// timed apart with two clock reads per group instead of per bucket.
constexpr uint64_t kDecodeGroupSuffixes = 65536;

// A bucket asked for at least one code per kDenseRatio of its k-mers is decoded whole, as without
// the sidecar: past that density, lookups from the sampled k-mers cost more than one pass over
// the block (measured on transcript k-mers, about one code per k-mer), and below it they win.
constexpr uint64_t kDenseRatio = 2;

// A suffix file up to this size stays mapped between queries: faulting its pages in again on every
// query cost a fifth of a sparse query at 32 M k-mers (157 MB of suffixes), and the mapped pages can
// never exceed the file. A larger file is let go after each batch, so that a huge batch does not
// keep it resident.
constexpr uint64_t kKeepSuffixFileBytes = uint64_t{256} << 20;

// Adds the time one step takes to its statistic.
template <class Step>
void timed(double& into, Step&& step) {
    const double t = perf_seconds();
    step();
    into += perf_seconds() - t;
}

// One batch query over sorted codes, as named steps. Each bucket is visited once per step: its
// suffix block decoded and searched, its data block read once and its kept cell lists decoded.
class BatchQuery {
public:
    BatchQuery(const PrefixIndex& index, const uint64_t* codes, uint64_t n, uint32_t count_at_most,
               uint32_t count_at_least, const NativeSection& unlocked, QueryScratch& s, QueryStats& st)
        : index_(index), codes_(codes), n_(n), at_most_(count_at_most), at_least_(count_at_least),
          unlocked_(unlocked), s_(s), st_(st), suf_(index.suf_ptr()), suf_size_(index.suf_size()),
          pages_(suf_size_), sampled_(index.cell_list_offsets().present()) {}

    // Checks the touched buckets, notes their runs of codes and table entries, and gathers the
    // pages of their suffix blocks. False when no bucket holds anything.
    bool collect_bucket_runs();
    // Asks for the suffix blocks in file order (t_suf_read).
    void advise_suffix_pages();
    // Decodes the suffixes of every touched bucket (t_suffix_decomp), merges its ascending codes
    // against them, decodes the counts up to the largest hit and keeps the hits whose count lies
    // strictly between the bounds (t_bsearch). The kept hits come out in (bucket, suffix index)
    // order. Returns the number kept.
    uint64_t search_buckets();
    // Lets the suffix pages go again (kept while the suffix file is small).
    void release_suffix_pages();
    // Reads each touched data block once and decodes the kept cell lists into `rows` (t_dat_read),
    // with compact cell numbering when `compact` (rows.originals then maps it back).
    void decode_kept_cells(CsrRows& rows, bool compact);
    // The map result from the rows (t_phase2).
    void build_map(CsrRows& rows, KmerCellMap& map);

private:
    void decode_suffixes(size_t first_run, size_t end_run);
    void find_hits(size_t first_run, size_t end_run);
    template <class Cells>
    void read_cell_lists(CsrRows& rows, Cells& cells);
    // The same through "cell_list_offsets.bin": each code is looked up from the sampled k-mer
    // before it (at most a step of suffixes and counts decoded instead of whole suffix blocks),
    // each hit's list decoded from the sampled list before it, and only the part of a data block
    // its hits need is read. Each kept hit notes the counts of the lists its walk skips.
    void search_sampled();
    // A bucket asked densely, as without the sidecar: its suffix block decoded whole and merged
    // against its codes, the counts decoded up to its last hit, its whole data block kept.
    void search_whole_bucket(const BucketRun& b, uint32_t ns, uint32_t first, const uint8_t* end);
    // Sums a bucket's suffix deltas in place, refusing an order no writer produces.
    void sum_suffix_deltas(const BucketRun& b, uint32_t* sf, uint32_t ns) const;
    // The bucket's codes found among its ns ascending suffixes, into s_.run_hit.
    void match_codes(const BucketRun& b, const uint32_t* sf, uint32_t ns);
    // Reads the counts up to the last match and keeps the matches the count filter passes;
    // ``whole_block`` marks them as read from the bucket's whole data block.
    void keep_matches(const BucketRun& b, uint32_t ns, const uint8_t*& counts, const uint8_t* end,
                          bool whole_block);
    template <class Cells>
    void read_sampled_cell_lists(CsrRows& rows, Cells& cells);
    // Cuts the hit arrays to the hits written; returns their number.
    uint64_t cut_hits();

    const PrefixIndex& index_;
    const uint64_t* codes_;
    uint64_t n_;
    uint32_t at_most_, at_least_;
    const NativeSection& unlocked_;
    QueryScratch& s_;
    QueryStats& st_;
    const uint8_t* suf_;
    uint64_t suf_size_;
    PageRanges pages_;
    bool sampled_;  // codes looked up through "cell_list_offsets.bin"
    uint64_t suf_bytes_ = 0, cells_capacity_ = 0, max_kept_len_ = 0;
    uint64_t n_hits_ = 0;      // hits written to the hit arrays so far
    uint64_t n_run_hits_ = 0;  // matches of the bucket at hand in s_.run_hit
};

}  // namespace

std::string timing_line(const QueryStats& s) {
    auto ms = [](double t) { return fixed(t * 1000.0, 1); };
    return "query_batch timing | kmers_in=" + grouped(s.n_kmers_in) + " buckets=" + grouped(s.n_buckets_touched) +
           " hits=" + grouped(s.n_hits) + " suf=" + fixed(static_cast<double>(s.n_suf_bytes) / 1e6, 1) +
           "MB dat=" + fixed(static_cast<double>(s.n_dat_bytes) / 1e6, 1) + "MB | suf_read=" + ms(s.t_suf_read) +
           "ms suf_decomp=" + ms(s.t_suffix_decomp) + "ms bsearch=" + ms(s.t_bsearch) + "ms dat_read=" +
           ms(s.t_dat_read) + "ms phase2=" + ms(s.t_phase2) + "ms unaccounted=" + ms(s.t_unaccounted) +
           "ms total=" + ms(s.t_total) + "ms";
}

bool BatchQuery::collect_bucket_runs() {
    const int sbits = index_.suffix_bits();
    const uint64_t n_prefixes = index_.n_prefixes(), dat_size = index_.dat_size();
    // The sampled search reads each bucket's suffix count where it searches the bucket: read here
    // too, it would cost a second cache miss per touched bucket.
    const bool sampled = sampled_;
    std::vector<BucketRun>& runs = s_.runs;
    runs.clear();
    for (uint64_t i = 0; i < n_;) {
        // The suffix count of a bucket some codes ahead is asked into the cache meanwhile: the
        // touched buckets lie far apart in "suffixes.bin" and each would otherwise stall here.
        if (!sampled) {
            const uint64_t ahead = codes_[std::min(i + kCollectAhead, n_ - 1)] >> sbits;
            if (ahead < n_prefixes) {
                const uint64_t so_ahead = index_.suffix_offset(ahead);
                if (so_ahead < suf_size_) __builtin_prefetch(suf_ + so_ahead);
            }
        }
        const uint64_t prefix = codes_[i] >> sbits;
        uint64_t j = i + 1;
        while (j < n_ && (codes_[j] >> sbits) == prefix) ++j;
        const uint64_t begin = i;
        i = j;
        if (prefix >= n_prefixes) continue;
        const uint64_t so = index_.suffix_offset(prefix);
        const uint32_t dl = index_.data_length(prefix);
        if (so == 0 || dl == 0) continue;
        const uint64_t doff = index_.data_offset(prefix);
        // The bounds of check_bucket on the entries at hand; it names the fault when one fails.
        if (so < 4 || so > suf_size_ || suf_size_ - so < 8 || doff > dat_size || dat_size - doff < dl) [[unlikely]]
            index_.check_bucket(prefix);
        if (sampled) {
            // Where the next bucket's block starts bounds this one's in a sound index: a hint for
            // prefetching and page advice only (a block is read by its own count), capped so that
            // blocks out of order cannot make it span the file.
            const uint64_t next = prefix + 1 < n_prefixes ? index_.suffix_offset(prefix + 1) : suf_size_;
            const uint64_t span = next > so ? std::min<uint64_t>({next - so, suf_size_ - so, kReadSpan}) : 64;
            pages_.add(so, so + span);
            runs.push_back(BucketRun{prefix, begin, j, so, doff, dl, static_cast<uint32_t>(span)});
            continue;
        }
        const uint32_t ns = load_u32(suf_ + so);
        // A block of n suffixes holds at least 8 + (n - 1) + n bytes.
        if (ns != 0 && suf_size_ - so < 2 * static_cast<uint64_t>(ns) + 7)
            corrupt("bucket " + std::to_string(prefix) + " claims " + std::to_string(ns) +
                    " suffixes, more than its suffix block can hold (" + index_.paths().suffixes_path + ")");
        pages_.add(so, so + 10 * static_cast<uint64_t>(ns) + 8);
        runs.push_back(BucketRun{prefix, begin, j, so, doff, dl, ns});
    }
    return !runs.empty();
}

void BatchQuery::advise_suffix_pages() {
    timed(st_.t_suf_read, [&] {
        pages_.finish();
        unlocked_.run([&] { pages_.advise(suf_, MADV_WILLNEED); });
    });
}

void BatchQuery::release_suffix_pages() {
    if (suf_size_ <= kKeepSuffixFileBytes) return;
    unlocked_.run([&] { pages_.advise(suf_, MADV_DONTNEED); });
}

uint64_t BatchQuery::search_buckets() {
    const std::vector<BucketRun>& runs = s_.runs;
    s_.kept.clear();
    s_.count_store.clear();
    // Every code yields at most one hit: the hit arrays are sized for all of them (without
    // initialising) and written by position, then cut to the hits found.
    s_.hit_code.resize(n_);
    s_.hit_index.resize(n_);
    s_.hit_count.resize(n_);
    if (sampled_) s_.hit_base.resize(n_);
    n_hits_ = 0;
    const uint64_t hit_reserve = std::min<uint64_t>(n_, kFirstHitReserve);
    s_.kept.reserve(std::min<uint64_t>(runs.size(), kFirstHitReserve));
    s_.count_store.reserve(hit_reserve);
    if (s_.sfx.size() < 256) s_.sfx.resize(256);
    if (s_.cnt.size() < 256) s_.cnt.resize(256);
    if (sampled_) {
        timed(st_.t_bsearch, [&] { unlocked_.run([&] { search_sampled(); }); });
        st_.n_suf_bytes = suf_bytes_;
        return cut_hits();
    }
    unlocked_.run([&] {
        for (size_t g = 0; g < runs.size();) {
            size_t h = g;
            uint64_t total = 0;
            while (h < runs.size() && (h == g || total + runs[h].ns <= kDecodeGroupSuffixes)) total += runs[h++].ns;
            if (s_.sfx.size() < total) s_.sfx.resize(total + 256);
            timed(st_.t_suffix_decomp, [&] { decode_suffixes(g, h); });
            timed(st_.t_bsearch, [&] { find_hits(g, h); });
            g = h;
        }
    });
    st_.n_suf_bytes = suf_bytes_;
    return cut_hits();
}

uint64_t BatchQuery::cut_hits() {
    s_.hit_code.resize(n_hits_);
    s_.hit_index.resize(n_hits_);
    s_.hit_count.resize(n_hits_);
    if (sampled_) s_.hit_base.resize(n_hits_);
    return n_hits_;
}

void BatchQuery::decode_suffixes(size_t first_run, size_t end_run) {
    s_.decoded.clear();
    // A local pointer: through the vector the compiler reloads it on every step.
    uint32_t* const sfx = s_.sfx.data();
    uint64_t at = 0;
    const size_t n_runs = s_.runs.size();
    for (size_t r = first_run; r < end_run; ++r) {
        if (r + kPrefetchAhead < n_runs) {
            const BucketRun& ahead = s_.runs[r + kPrefetchAhead];
            prefetch_block(suf_ + ahead.so, std::min(10 * static_cast<uint64_t>(ahead.ns) + 8, suf_size_ - ahead.so));
        }
        const BucketRun& b = s_.runs[r];
        const uint32_t ns = b.ns;
        if (ns == 0) {
            s_.decoded.push_back(DecodedRun{at, nullptr, nullptr});
            continue;
        }
        const uint8_t* start = suf_ + b.so;
        const uint8_t* p = start + 8;
        const uint8_t* end = suf_ + std::min(b.so + 10 * static_cast<uint64_t>(ns) + 8, suf_size_);
        uint32_t* const sf = sfx + at;
        sf[0] = load_u32(start + 4);
        if (!read_varints(p, end, sf + 1, ns - 1))
            corrupt("the suffix block of bucket " + std::to_string(b.prefix) +
                    " holds a broken varint or runs past its end (" + index_.paths().suffixes_path + ")");
        sum_suffix_deltas(b, sf, ns);
        suf_bytes_ += static_cast<uint64_t>(p - start);
        s_.decoded.push_back(DecodedRun{at, p, end});
        at += ns;
    }
}

[[gnu::always_inline]] inline void BatchQuery::sum_suffix_deltas(const BucketRun& b, uint32_t* sf, uint32_t ns) const {
    // A delta of 0 or one that wraps around breaks the ascending order every reader relies on.
    bool descending = false;
    for (uint32_t k = 1; k < ns; ++k) {
        const uint32_t v = sf[k] + sf[k - 1];
        descending |= v <= sf[k - 1];
        sf[k] = v;
    }
    if (descending || sf[ns - 1] > index_.suffix_mask())
        corrupt("bucket " + std::to_string(b.prefix) + " stores suffixes that are not strictly ascending or " +
                "wider than l_suffix=" + std::to_string(index_.geometry().l_suffix) + " (" +
                index_.paths().suffixes_path + ")");
}

[[gnu::always_inline]] inline void BatchQuery::match_codes(const BucketRun& b, const uint32_t* sf, uint32_t ns) {
    const uint64_t smask = index_.suffix_mask();
    if (s_.run_hit.size() < b.end - b.begin) s_.run_hit.resize(b.end - b.begin + 256);
    RunHit* const run_hit = s_.run_hit.data();
    uint64_t m = 0;
    uint32_t k = 0;
    for (uint64_t c = b.begin; c < b.end; ++c) {
        const uint32_t t = static_cast<uint32_t>(codes_[c] & smask);
        while (k + 1 < ns && sf[k] < t) ++k;
        run_hit[m] = RunHit{k, c};
        m += sf[k] == t;
    }
    n_run_hits_ = m;
}

[[gnu::always_inline]] inline void BatchQuery::keep_matches(const BucketRun& b, uint32_t ns, const uint8_t*& counts, const uint8_t* end,
                                  bool whole_block) {
    const RunHit* const run_hit = s_.run_hit.data();
    const uint64_t n_matched = n_run_hits_;
    if (n_matched == 0) return;
    const uint32_t max_hit = run_hit[n_matched - 1].index;
    if (s_.cnt.size() <= max_hit) s_.cnt.resize(static_cast<size_t>(max_hit) + 256);
    uint32_t* const cnt = s_.cnt.data();
    const uint8_t* p = counts;
    if (!read_varints(p, end, cnt, uint64_t{max_hit} + 1))
        corrupt("the counts of bucket " + std::to_string(b.prefix) +
                " hold a broken varint or run past its suffix block (" + index_.paths().suffixes_path + ")");
    suf_bytes_ += static_cast<uint64_t>(p - counts);
    counts = p;

    const uint64_t hits_begin = n_hits_;
    uint64_t w = hits_begin;
    uint64_t* const hit_code = s_.hit_code.data();
    uint32_t *const hit_index = s_.hit_index.data(), *const hit_count = s_.hit_count.data();
    uint32_t max_kept = 0;
    for (uint64_t m = 0; m < n_matched; ++m) {
        const RunHit& h = run_hit[m];
        const uint32_t c = cnt[h.index];
        if (!(at_least_ < c && c < at_most_)) continue;
        // A list of c cells takes at least c + 3 bytes: no output is sized for a count the
        // data block cannot hold.
        if (uint64_t{c} + 3 > b.dl)
            corrupt("bucket " + std::to_string(b.prefix) + " counts " + std::to_string(c) +
                    " cells for one k-mer, more than its data block of " + std::to_string(b.dl) +
                    " bytes can hold (" + index_.paths().data_path + ")");
        hit_code[w] = codes_[h.code];
        hit_index[w] = h.index;
        hit_count[w] = c;
        if (whole_block) s_.hit_base[w] = 0;
        ++w;
        cells_capacity_ += c;
        max_kept = h.index;
    }
    n_hits_ = w;
    const uint64_t n_hits = w - hits_begin;
    if (n_hits == 0) return;
    s_.kept.push_back(KeptBucket{b.prefix, b.doff, b.dl, static_cast<uint32_t>(n_hits), ns});
    if (whole_block) s_.ranges.push_back(BlockRange{0, b.dl, true});
    s_.count_store.insert(s_.count_store.end(), cnt, cnt + max_kept + 1);
    max_kept_len_ = std::max<uint64_t>(max_kept_len_, b.dl);
}

void BatchQuery::find_hits(size_t first_run, size_t end_run) {
    for (size_t r = first_run; r < end_run; ++r) {
        const BucketRun& b = s_.runs[r];
        if (b.ns == 0) continue;
        const DecodedRun& d = s_.decoded[r - first_run];
        match_codes(b, s_.sfx.data() + d.first, b.ns);
        const uint8_t* counts = d.counts;
        keep_matches(b, b.ns, counts, d.end, false);
    }
}

void BatchQuery::decode_kept_cells(CsrRows& rows, bool compact) {
    timed(st_.t_dat_read, [&] {
        const auto read = [&](auto& cells) {
            if (sampled_) {
                read_sampled_cell_lists(rows, cells);
            } else {
                read_cell_lists(rows, cells);
            }
        };
        if (!compact) {
            RawCells raw;
            read(raw);
            rows.max_cell = raw.max;
            return;
        }
        CompactCells& numbering = s_.compact;
        numbering.begin(cells_capacity_);
        try {
            read(numbering);
        } catch (...) {
            numbering.reset();
            throw;
        }
        numbering.finish(rows.originals);
        rows.compact = true;
    });
}

[[gnu::always_inline]] inline void BatchQuery::search_whole_bucket(const BucketRun& b, uint32_t ns, uint32_t first, const uint8_t* end) {
    const uint8_t* const block = suf_ + b.so;
    if (s_.sfx.size() < ns) s_.sfx.resize(uint64_t{ns} + 256);
    uint32_t* const sf = s_.sfx.data();
    const uint8_t* p = block + 8;
    sf[0] = first;
    if (!read_varints(p, end, sf + 1, ns - 1))
        corrupt("the suffix block of bucket " + std::to_string(b.prefix) +
                " holds a broken varint or runs past its end (" + index_.paths().suffixes_path + ")");
    sum_suffix_deltas(b, sf, ns);
    suf_bytes_ += static_cast<uint64_t>(p - block);
    match_codes(b, sf, ns);
    keep_matches(b, ns, p, end, true);
}

void BatchQuery::search_sampled() {
    const CellListOffsets& offsets = index_.cell_list_offsets();
    const uint64_t step = offsets.step();
    const uint64_t smask = index_.suffix_mask();
    const std::vector<BucketRun>& runs = s_.runs;
    const size_t n_runs = runs.size();
    s_.ranges.clear();
    s_.ranges.reserve(std::min<uint64_t>(n_runs, kFirstHitReserve));
    if (s_.cnt.size() < step + 1) s_.cnt.resize(step + 256);
    uint32_t* cnt = s_.cnt.data();  // refreshed after a bucket decoded whole, which may grow it
    const std::string& suffixes_path = index_.paths().suffixes_path;
    const auto disagree = [&](uint64_t prefix) {
        corrupt("the entries of bucket " + std::to_string(prefix) + " do not match their checksum or the bucket's " +
                "blocks (" + offsets.path() + ")");
    };
    const auto broken = [&](uint64_t prefix) {
        corrupt("the suffix block of bucket " + std::to_string(prefix) +
                " holds a broken varint or runs past its end (" + suffixes_path + ")");
    };
    uint64_t suf_bytes = 0;
    for (size_t r = 0; r < n_runs; ++r) {
        // Three stages ahead: a record's table entry, then the record and the suffix block, whose
        // sampled stretches lie where the record says.
        // A bucket sure to be decoded whole (its block holds at least 2 bytes per k-mer, so at most
        // ns / 2 of them) needs no record.
        const auto sure_whole = [&](const BucketRun& x) { return (x.end - x.begin) * kDenseRatio * 2 >= x.ns; };
        if (r + 2 * kPrefetchAhead < n_runs && !sure_whole(runs[r + 2 * kPrefetchAhead]))
            offsets.prefetch(runs[r + 2 * kPrefetchAhead].prefix);
        if (r + kPrefetchAhead < n_runs) {
            const BucketRun& ahead = runs[r + kPrefetchAhead];
            if (!sure_whole(ahead)) offsets.prefetch_record(ahead.prefix);
            prefetch_block(suf_ + ahead.so, ahead.ns);
        }
        const BucketRun& b = runs[r];
        const uint32_t ns = load_u32(suf_ + b.so);
        if (ns == 0) continue;
        // A block of n suffixes holds at least 8 + (n - 1) + n bytes.
        if (suf_size_ - b.so < 2 * static_cast<uint64_t>(ns) + 7)
            corrupt("bucket " + std::to_string(b.prefix) + " claims " + std::to_string(ns) +
                    " suffixes, more than its suffix block can hold (" + suffixes_path + ")");
        const uint8_t* const block = suf_ + b.so;
        const uint64_t avail = std::min<uint64_t>(10 * static_cast<uint64_t>(ns) + 8, suf_size_ - b.so);
        const uint8_t* const end = block + avail;
        const uint32_t first = load_u32(block + 4);
        if (first > smask)
            corrupt("bucket " + std::to_string(b.prefix) + " stores suffixes that are not strictly ascending or " +
                    "wider than l_suffix=" + std::to_string(index_.geometry().l_suffix) + " (" + suffixes_path + ")");
        // A bucket asked densely never reads the sidecar.
        if ((b.end - b.begin) * kDenseRatio >= ns) {
            search_whole_bucket(b, ns, first, end);
            cnt = s_.cnt.data();
            continue;
        }
        OffsetRecord rec;
        if (ns > step && !offsets.bucket_record(b.prefix, ns, b.dl, rec)) disagree(b.prefix);
        // Where the counts start: recorded, or (a bucket of at most a step) after all its suffixes.
        uint64_t first_count = 0;
        if (rec.m != 0) {
            first_count = rec.first_count();
            if (first_count < 8 || first_count >= avail) disagree(b.prefix);
        }
        const uint64_t hits_begin = n_hits_;
        uint64_t lo = b.dl, hi = 0;
        // The codes are ascending, so the sampled k-mers at or below each code only grow: one walk
        // over a bucket's samples serves all its codes.
        uint64_t j = 0;
        for (uint64_t c = b.begin; c < b.end; ++c) {
            const uint32_t t = static_cast<uint32_t>(codes_[c] & smask);
            // The sampled k-mers at or below t: the stretch from the last of them holds t if any does.
            if (rec.m != 0) {
                const uint8_t* sv = rec.suffixes();
                while (j < rec.m && load_u32(sv + 4 * j) <= t) ++j;
            }
            uint64_t idx = j * step;
            uint32_t sfx = first;
            const uint8_t* q = block + 8;
            if (j != 0) {
                sfx = rec.suffix(j);
                const uint64_t at = rec.suffix_offset(j);
                if (sfx > smask || at < 8 || at > avail) disagree(b.prefix);
                q = block + at;
            }
            const uint64_t last = std::min<uint64_t>(ns, idx + step) - 1;  // the stretch's last k-mer
            while (sfx < t && idx < last) {
                uint32_t d;
                if (!read_varint(q, end, d)) broken(b.prefix);
                if (d == 0 || d > smask - sfx)
                    corrupt("bucket " + std::to_string(b.prefix) + " stores suffixes that are not strictly " +
                            "ascending or wider than l_suffix=" + std::to_string(index_.geometry().l_suffix) + " (" +
                            suffixes_path + ")");
                sfx += d;
                ++idx;
            }
            suf_bytes += static_cast<uint64_t>(q - block) - (j != 0 ? rec.suffix_offset(j) : 8);
            if (sfx != t) continue;
            // Counts of the stretch up to the hit: the walk to its list needs those before it.
            const uint8_t* cq;
            if (j != 0) {
                const uint64_t at = rec.count_offset(j);
                if (at < 8 || at >= avail) disagree(b.prefix);
                cq = block + at;
            } else {
                if (first_count == 0) {
                    // The rest of the suffixes skipped, once per bucket.
                    const uint8_t* w = q;
                    for (uint64_t k = idx; k + 1 < ns; ++k) {
                        uint32_t d;
                        if (!read_varint(w, end, d)) broken(b.prefix);
                    }
                    first_count = static_cast<uint64_t>(w - block);
                }
                cq = block + first_count;
            }
            const uint64_t n_counts = idx - j * step + 1;
            const uint8_t* cq0 = cq;
            if (!read_varints(cq, end, cnt, n_counts))
                corrupt("the counts of bucket " + std::to_string(b.prefix) +
                        " hold a broken varint or run past its suffix block (" + suffixes_path + ")");
            suf_bytes += static_cast<uint64_t>(cq - cq0);
            const uint32_t count = cnt[n_counts - 1];
            if (!(at_least_ < count && count < at_most_)) continue;
            if (uint64_t{count} + 3 > b.dl)
                corrupt("bucket " + std::to_string(b.prefix) + " counts " + std::to_string(count) +
                        " cells for one k-mer, more than its data block of " + std::to_string(b.dl) +
                        " bytes can hold (" + index_.paths().data_path + ")");
            const uint32_t base = j != 0 ? rec.cell_list_offset(j) : 0;
            // Sampled lists start each at least 4 bytes after the one before.
            if (base >= b.dl || uint64_t{base} < 4 * j * step) disagree(b.prefix);
            // The longest the lists from the sampled one to the hit can be: 4 bytes and at most 5
            // per further cell.
            uint64_t reach = base;
            for (uint64_t k = 0; k < n_counts; ++k) reach += cnt[k] == 0 ? 0 : 4 + 5 * (uint64_t{cnt[k]} - 1);
            lo = std::min<uint64_t>(lo, base);
            hi = std::max<uint64_t>(hi, std::min<uint64_t>(reach, b.dl));
            s_.hit_code[n_hits_] = codes_[c];
            s_.hit_index[n_hits_] = static_cast<uint32_t>(idx);
            s_.hit_count[n_hits_] = count;
            s_.hit_base[n_hits_] = base;
            ++n_hits_;
            s_.count_store.insert(s_.count_store.end(), cnt, cnt + (n_counts - 1));
            cells_capacity_ += count;
        }
        const uint64_t n_hits = n_hits_ - hits_begin;
        if (n_hits == 0) continue;
        s_.kept.push_back(KeptBucket{b.prefix, b.doff, b.dl, static_cast<uint32_t>(n_hits), ns});
        s_.ranges.push_back(BlockRange{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)});
        max_kept_len_ = std::max<uint64_t>(max_kept_len_, b.dl);
    }
    suf_bytes_ += suf_bytes;
}

template <class Cells>
void BatchQuery::read_sampled_cell_lists(CsrRows& rows, Cells& cells) {
    const std::vector<KeptBucket>& kept = s_.kept;
    const std::vector<BlockRange>& ranges = s_.ranges;
    const uint64_t step = index_.cell_list_offsets().step();
    const bool step_is_pow2 = (step & (step - 1)) == 0;
    const uint64_t n_kept = s_.hit_code.size();
    const std::string& data_path = index_.paths().data_path;
    rows.keys.resize(n_kept);
    rows.indptr.resize(n_kept + 1);
    rows.indptr[0] = 0;
    rows.cells.resize(std::max<uint64_t>(cells_capacity_, 1));
    RawVector<uint8_t>& block = s_.block;
    if (block.size() < std::max<uint64_t>(max_kept_len_, kReadSpan)) block.resize(std::max<uint64_t>(max_kept_len_, kReadSpan));
    const RawVector<uint64_t>& hit_code = s_.hit_code;
    const RawVector<uint32_t>&hit_index = s_.hit_index, &hit_count = s_.hit_count, &count_store = s_.count_store,
                         &hit_base = s_.hit_base;
    const uint64_t cells_capacity = cells_capacity_;
    uint64_t dat_bytes = 0;
    PositionedReader data_file(data_path);
    const bool map_whole = data_file.size() >= index_.dat_size();
    ResidentBlocks resident(map_whole ? index_.dat_ptr() : nullptr, index_.dat_size());
    unlocked_.run([&] {
        uint32_t* out = rows.cells.data();
        uint64_t* keys = rows.keys.data();
        uint64_t* indptr = rows.indptr.data();
        uint64_t j = 0, row = 0;
        // As in read_cell_lists, but over the needed part of each block: [span_lo, span_hi) of
        // "data.bin" is in `block`.
        uint64_t span_lo = 0, span_hi = 0;
        uint64_t hits_begin = 0, counts_begin = 0;
        const uint8_t* const map = resident.mapping();
        for (size_t kb = 0; kb < kept.size(); ++kb) {
            if (map && kb + kPrefetchAhead < kept.size()) {
                const KeptBucket& ahead = kept[kb + kPrefetchAhead];
                const BlockRange& ar = ranges[kb + kPrefetchAhead];
                prefetch_block(map + ahead.off + ar.lo, ar.hi - ar.lo);
            }
            const KeptBucket& x = kept[kb];
            const uint64_t lo = ranges[kb].lo;
            const uint64_t len = ranges[kb].hi - lo;  // positions below are relative to lo
            const uint64_t off = x.off + lo;
            const uint8_t* buf;
            const uint8_t* readable = block.data() + block.size();
            bool walked_counts = false;  // bytes taken from the mapping count as they are walked
            if (off >= span_lo && off + len <= span_hi) {
                buf = block.data() + (off - span_lo);
            } else if (const uint8_t* cached = resident.block(off, len)) {
                buf = cached;
                readable = resident.readable_end(cached + len);
                walked_counts = true;
            } else {
                span_lo = off;
                span_hi = off + len;
                for (size_t nx = kb + 1; nx < kept.size(); ++nx) {
                    const uint64_t next_off = kept[nx].off + ranges[nx].lo;
                    const uint64_t end = kept[nx].off + ranges[nx].hi;
                    if (next_off < span_hi || next_off - span_hi > kReadGap || end - span_lo > block.size()) break;
                    span_hi = end;
                }
                data_file.read(block.data(), span_hi - span_lo, span_lo);
                dat_bytes += span_hi - span_lo;
                buf = block.data() + (off - span_lo);
            }
            const uint8_t* buf_end = buf + len;
            const uint64_t hits_end = hits_begin + x.n_hits;
            if (ranges[kb].whole) {
                // As in read_cell_lists: the counts from the block's first k-mer to its last hit.
                const uint32_t* cnt_of = count_store.data() + counts_begin;
                const uint64_t n_counts = uint64_t{hit_index[hits_end - 1]} + 1;
                counts_begin += n_counts;
                uint64_t walk_index = 0, walk_pos = 0;
                const uint8_t* reached = buf;
                for (uint64_t r = hits_begin; r < hits_end; ++r) {
                    const uint32_t i = hit_index[r];
                    for (; walk_index < i; ++walk_index) {
                        walk_pos = skip_cell_list(buf, walk_pos, len, cnt_of[walk_index]);
                        if (walk_pos == kBrokenVarint) [[unlikely]]
                            corrupt("a cell list of bucket " + std::to_string(x.prefix) + " holds a broken varint (" +
                                    data_path + ")");
                    }
                    reached = decode_cell_list(buf, buf_end, readable, walk_pos, len, hit_count[r], out, j, cells_capacity,
                                               cells, x.prefix, data_path);
                    keys[row] = hit_code[r];
                    indptr[++row] = j;
                }
                if (walked_counts) dat_bytes += static_cast<uint64_t>(reached - buf);
                hits_begin = hits_end;
                continue;
            }
            uint64_t prev_pos = 0, prev_end = 0, prev_i = 0;
            for (uint64_t r = hits_begin; r < hits_end; ++r) {
                const uint32_t i = hit_index[r];
                // Lists from the sampled one to the hit's (the default step is a power of two: no division).
                const uint64_t n_walk = step_is_pow2 ? i & (step - 1) : i % step;
                const uint32_t* walk = count_store.data() + counts_begin;
                counts_begin += n_walk;
                const bool again = r != hits_begin && prev_i == i;
                // The same k-mer asked again takes its list once more (its bytes were counted); a
                // hit after another in the same stretch walks on from the end of that one's list.
                uint64_t pos = prev_pos, from = n_walk;
                if (!again) {
                    const bool on = r != hits_begin && prev_i >= i - n_walk;
                    from = on ? prev_i + 1 - (i - n_walk) : 0;
                    pos = on ? prev_end : hit_base[r] - lo;
                }
                const uint64_t start = pos;
                for (uint64_t k = from; k < n_walk; ++k) {
                    pos = skip_cell_list(buf, pos, len, walk[k]);
                    if (pos == kBrokenVarint) [[unlikely]]
                        corrupt("a cell list of bucket " + std::to_string(x.prefix) + " holds a broken varint (" +
                                data_path + ")");
                }
                prev_pos = pos;
                prev_i = i;
                const uint8_t* p = decode_cell_list(buf, buf_end, readable, pos, len, hit_count[r], out, j, cells_capacity,
                                                      cells, x.prefix, data_path);
                prev_end = static_cast<uint64_t>(p - buf);
                if (walked_counts && !again) dat_bytes += prev_end - start;
                keys[row] = hit_code[r];
                indptr[++row] = j;
            }
            hits_begin = hits_end;
        }
        rows.cells.resize(j);
    });
    st_.n_dat_bytes = dat_bytes;
}

template <class Cells>
void BatchQuery::read_cell_lists(CsrRows& rows, Cells& cells) {
    const std::vector<KeptBucket>& kept = s_.kept;
    const uint64_t n_kept = s_.hit_code.size();
    const std::string& data_path = index_.paths().data_path;
    rows.keys.resize(n_kept);
    rows.indptr.resize(n_kept + 1);
    rows.indptr[0] = 0;
    rows.cells.resize(std::max<uint64_t>(cells_capacity_, 1));
    RawVector<uint8_t>& block = s_.block;
    if (block.size() < std::max<uint64_t>(max_kept_len_, kReadSpan)) block.resize(std::max<uint64_t>(max_kept_len_, kReadSpan));
    RawVector<uint64_t>& list_pos = s_.list_pos;
    if (list_pos.size() < 4096) list_pos.resize(4096);
    const RawVector<uint64_t>& hit_code = s_.hit_code;
    const RawVector<uint32_t>&hit_index = s_.hit_index, &hit_count = s_.hit_count, &count_store = s_.count_store;
    const uint64_t cells_capacity = cells_capacity_;
    uint64_t dat_bytes = 0;
    {
        PositionedReader data_file(data_path);
        // A file shortened since it was mapped reads as zeros up to the end of its last page:
        // such a file is left to the positioned reads, which report its end.
        const bool map_whole = data_file.size() >= index_.dat_size();
        ResidentBlocks resident(map_whole ? index_.dat_ptr() : nullptr, index_.dat_size());
        unlocked_.run([&] {
            uint32_t* out = rows.cells.data();
            uint64_t* keys = rows.keys.data();
            uint64_t* indptr = rows.indptr.data();
            uint64_t j = 0, row = 0;
            // The read in `block` covers [span_lo, span_hi) of "data.bin". Touched blocks that are
            // not cached and lie close together in the file share one read; every block is taken
            // exactly once, from the mapping or from a read.
            uint64_t span_lo = 0, span_hi = 0;
            uint64_t hits_begin = 0, counts_begin = 0;
            const uint8_t* const map = resident.mapping();
            for (size_t kb = 0; kb < kept.size(); ++kb) {
                if (map && kb + kPrefetchAhead < kept.size()) {
                    const KeptBucket& ahead = kept[kb + kPrefetchAhead];
                    prefetch_block(map + ahead.off, ahead.len);
                }
                const KeptBucket& x = kept[kb];
                const uint64_t len = x.len;
                const uint64_t off = x.off;
                const uint8_t* buf;
                const uint8_t* readable = block.data() + block.size();
                if (off >= span_lo && off + len <= span_hi) {
                    buf = block.data() + (off - span_lo);
                } else if (const uint8_t* cached = resident.block(off, len)) {
                    buf = cached;
                    readable = resident.readable_end(cached + len);
                    dat_bytes += len;
                } else {
                    span_lo = off;
                    span_hi = off + len;
                    for (size_t nx = kb + 1; nx < kept.size(); ++nx) {
                        const uint64_t next_off = kept[nx].off;
                        const uint64_t end = next_off + kept[nx].len;
                        if (next_off < span_hi || next_off - span_hi > kReadGap || end - span_lo > block.size()) break;
                        span_hi = end;
                    }
                    data_file.read(block.data(), span_hi - span_lo, span_lo);
                    dat_bytes += span_hi - span_lo;
                    buf = block.data() + (off - span_lo);
                }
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
                                    data_path + ")");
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
                                        " holds a broken varint (" + data_path + ")");
                        }
                        pos = walk_pos;
                    }
                    decode_cell_list(buf, buf_end, readable, pos, len, hit_count[r], out, j, cells_capacity, cells, x.prefix,
                                     data_path);
                    keys[row] = hit_code[r];
                    indptr[++row] = j;
                }
                hits_begin = hits_end;
            }
            rows.cells.resize(j);
        });
    }
    st_.n_dat_bytes = dat_bytes;
}

void BatchQuery::build_map(CsrRows& rows, KmerCellMap& map) {
    timed(st_.t_phase2, [&] {
        map.reserve(rows.size());
        for (uint64_t r = 0; r < rows.size(); ++r) {
            const uint64_t lo = rows.indptr[r], hi = rows.indptr[r + 1];
            if (lo == hi) continue;
            map.insert_or_assign(rows.keys[r], std::vector<uint32_t>(rows.cells.begin() + static_cast<ptrdiff_t>(lo),
                                                                    rows.cells.begin() + static_cast<ptrdiff_t>(hi)));
        }
        rows = CsrRows{};
    });
}

BatchQueryResult PrefixIndex::query_batch(const uint64_t* codes, uint64_t n, uint32_t count_at_most,
                                          uint32_t count_at_least, bool csr_mode,
                                          const NativeSection* section, CsrRows* recycled) const {
    BatchQueryResult result;
    const Pin pin(*this);  // a close on another thread waits for this query
    if (!pin.ok() || !pi_suf_off_ || !suf_ptr_ || n == 0) return result;

    const NativeSection in_place;
    const NativeSection& unlocked = section ? *section : in_place;
    ScratchLease lease(*this);
    QueryScratch& s = lease.get();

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
    BatchQuery q(*this, codes, n, count_at_most, count_at_least, unlocked, s, st);
    if (!q.collect_bucket_runs()) {
        st.t_total = perf_seconds() - t0;
        return result;
    }
    q.advise_suffix_pages();
    const uint64_t n_kept = q.search_buckets();
    q.release_suffix_pages();
    if (n_kept == 0) {
        st.t_total = perf_seconds() - t0;
        return result;
    }
    st.n_buckets_touched = s.kept.size();
    st.n_hits = n_kept;
    if (recycled && csr_mode) {
        // Emptied, capacity kept: the decoding resizes them within it.
        result.rows.keys = std::move(recycled->keys);
        result.rows.indptr = std::move(recycled->indptr);
        result.rows.cells = std::move(recycled->cells);
        result.rows.originals = std::move(recycled->originals);
        result.rows.keys.clear();
        result.rows.indptr.clear();
        result.rows.cells.clear();
    }
    q.decode_kept_cells(result.rows, csr_mode);
    if (!csr_mode) q.build_map(result.rows, result.map);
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
