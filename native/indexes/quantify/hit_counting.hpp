// Window tiling and cell hit counting: the per-group engine of quantify_where.
//
// A window is cut into consecutive non-overlapping k-mer tiles (plus one tail tile covering the
// last k bytes when the length is not a multiple of k). Each compact cell keeps a saturating,
// leaking hit counter over the tiles of one window; at tiles cap - 1 and cap the touched cells are
// evaluated, and a cell whose counter is above the threshold passes. All of it runs on the raw CSR
// arrays of one query result, without the interpreter: the driver (quantify.hpp) runs the counting
// in its native stretches.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/raw_vector.hpp"
#include "indexes/quantify/group_windows.hpp"
#include "indexes/quantify/group_kmer_counts.hpp"

namespace tesko {

// The engine's base table. Unlike the companion encoders, only upper-case A C G T U are bases:
// every other byte (lower case included) is marked 4 and contributes the bits of A. A tile with an
// upper-case N gets code 0, and code 0 is never looked up.
inline constexpr uint8_t kTileInvalid = 4;
inline constexpr std::array<uint8_t, 256> kTileBaseTable = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kTileInvalid;
    t['A'] = 0;
    t['C'] = 1;
    t['T'] = t['U'] = 2;
    t['G'] = 3;
    return t;
}();

// True when one of the k bytes at p is an upper-case 'N'.
bool tile_has_n(const uint8_t* p, int k);

// Code of the k bytes at p (k in 1..32): invalid bytes count as A, any 'N' makes it 0.
inline uint64_t tile_code(const uint8_t* p, int k) {
    uint64_t code = 0;
    uint8_t bad = 0;
    for (int i = 0; i < k; ++i) {
        const uint8_t b = kTileBaseTable[p[i]];
        bad |= b;
        code = (code << 2) | (b & 3);
    }
    if ((bad & kTileInvalid) && tile_has_n(p, k)) return 0;
    return code;
}

// Pass threshold t of a call: (|sliding_size| div k) as float, times pct_threshold in single
// precision, truncated toward zero and compared as unsigned 32-bit. Negative thresholds of -1 or
// below wrap to values no counter reaches; NaN and values beyond 32 bits give UINT32_MAX (no pass).
uint32_t pass_threshold(int32_t sliding_size, int kmer_size, float pct_threshold);

// The CSR arrays of one query result, borrowed. keys ascending; the cells of keys[i] are
// cell_data[indptr[i], indptr[i + 1]); every cell below n_unique.
struct CsrView {
    const uint64_t* keys = nullptr;
    uint64_t n_found = 0;
    const uint32_t* cell_data = nullptr;
    uint64_t n_cell_data = 0;
    const uint64_t* indptr = nullptr;
    uint64_t n_indptr = 0;
    uint32_t n_unique = 0;
};

// ValueError unless the arrays are consistent: n_found + 1 offsets, starting anywhere but never
// decreasing and never past cell_data, and every referenced cell below n_unique. The engine reads
// exactly these ranges, so after this check it cannot read outside them.
void check_csr(const CsrView& csr);
// check_csr, and in the same pass whether some list holds a cell more than once. `stamps` is
// scratch (n_unique + 1 entries), kept between calls so that its pages are not faulted in afresh.
bool check_csr(const CsrView& csr, std::vector<uint32_t>& stamps);

// The tiles of a window of n >= k bytes: nk full tiles, m = ceil(n / k) in all (the last one the
// tail tile when n is not a multiple of k), and cap = W div k (W = sliding_size when positive,
// else n). The windows of a group share one length or a few: the shape of the last length is
// kept, so that the divisions are made per length rather than per window.
class WindowShapes {
public:
    struct Shape {
        size_t n;
        size_t nk;
        size_t m;
        uint64_t cap;
    };

    WindowShapes(int kmer_size, int32_t sliding_size) : k_(static_cast<size_t>(kmer_size)), sliding_(sliding_size) {}

    const Shape& of(size_t n) {
        if (n != last_.n) {
            const uint64_t w = sliding_ > 0 ? static_cast<uint64_t>(sliding_) : n;
            last_ = Shape{n, n / k_, (n + k_ - 1) / k_, w / k_};
        }
        return last_;
    }

private:
    size_t k_;
    int32_t sliding_;
    Shape last_{~size_t{0}, 0, 0, 0};
};

// Tiles of many windows, collected with the interpreter lock held (encoding, background filter)
// and counted in one unlocked stretch.
class TileBatch {
public:
    struct Window {
        uint64_t first;  // index of the window's first tile in codes
        uint32_t m;      // number of tiles: ceil(n / k)
        uint64_t cap;    // W div k
    };

    explicit TileBatch(int kmer_size) : k_(kmer_size) {}

    // Tiles one window of n >= k bytes and returns its tile codes for filtering in place.
    // ValueError for a window of 2^32 or more tiles (the tile index is 32-bit).
    std::span<uint64_t> add_window(const uint8_t* bytes, size_t n, uint64_t cap);

    void clear() {
        codes_.clear();
        windows_.clear();
    }
    bool empty() const { return windows_.empty(); }
    size_t n_tiles() const { return codes_.size(); }
    const std::vector<Window>& windows() const { return windows_; }
    const uint64_t* codes() const { return codes_.data(); }
    int kmer_size() const { return k_; }

private:
    int k_;
    std::vector<uint64_t> codes_;
    std::vector<Window> windows_;
};

// The tile codes of every start position of a group's sequences. A window of a sequence is a byte
// range of it, so its tiles are the codes at its start, start + k, ... and (tail) at its end - k:
// coding and looking up every position once serves all the windows that share it (with sliding
// windows each position is a tile of about ceil(W / k) windows).
class PositionTiles {
public:
    explicit PositionTiles(int kmer_size) : k_(kmer_size) {}

    // Codes (tile_code) at positions 0 .. len - k of every sequence.
    void build(std::span<const SequenceBytes> seqs);
    // True when every byte of the last build was an upper-case A C G T or U: the codes are then
    // exactly the k-mer codes of the collection (kmer_code.hpp), a code 0 standing for A...A.
    bool regular() const { return regular_; }
    // All codes, for the background filter to zero in place.
    std::span<uint64_t> codes() { return codes_; }
    const uint64_t* data() const { return codes_.data(); }
    size_t size() const { return codes_.size(); }
    // Index in codes() of position 0 of sequence s.
    size_t first(uint32_t s) const { return first_[s]; }
    int kmer_size() const { return k_; }

private:
    int k_;
    std::vector<uint64_t> codes_;
    std::vector<size_t> first_;
    bool regular_ = true;
};

// The working state of one quantify_where call: per compact cell a hit counter, a last-hit tile
// and a match count, the touched list of the current window and the matched list of the current
// group. Counters are zero between windows and match counts zero between groups; only touched and
// matched cells are reset, never whole arrays.
class HitCounter {
public:
    // csr must have passed check_csr and stay alive (and unchanged) while this object is used;
    // n_queried: how many distinct codes the query was given.
    HitCounter(const CsrView& csr, uint32_t threshold, bool single_count, uint64_t n_queried);
    // Unbound: rebind() before any other call.
    HitCounter(uint32_t threshold, bool single_count) : t_(threshold), single_count_(single_count) {}
    // Counts on another answer from now on (same requirements as the constructor's), between
    // groups; the tables are rebuilt in the buffers of the last answer's.
    void rebind(const CsrView& csr, uint64_t n_queried);
    // rebind knowing whether some list repeats a cell (check_csr with stamps), without a pass of its own.
    void rebind(const CsrView& csr, uint64_t n_queried, bool repeats);
    HitCounter(const HitCounter&) = delete;
    HitCounter& operator=(const HitCounter&) = delete;

    // Starts a group: the matched list becomes empty.
    void begin_group() { n_matched_ = 0; }
    // Counts every window of the batch in order, each from clean counters, and resets the
    // counters of the cells it touched.
    void count_batch(const TileBatch& batch);
    // One window: tiles[0, m), cap = W div k.
    void count_window(const uint64_t* tiles, uint32_t m, uint64_t cap);

    // Looks up the code of every position of a group once; the windows of the group then read
    // their tiles from here (count_windows) and may be ruled out before counting (may_pass).
    // With `stats`, the group's k-mer statistics (target_kmer_stats.hpp) from the same look-ups,
    // for an answer of the query with no cell-count bound: a k-mer is used when its list holds
    // more than count_at_least and fewer than count_at_most cells.
    void resolve_positions(const PositionTiles& tiles, GroupKmerCounts* stats = nullptr,
                           uint32_t count_at_most = 0xFFFFFFFFu, uint32_t count_at_least = 0);
    // The same statistics from the group's own k-mer codes (collection table), each looked up here:
    // for groups whose tile codes differ from them (irregular bytes).
    GroupKmerCounts collection_stats(std::span<const SequenceBytes> seqs, int kmer_size, uint32_t count_at_most,
                                     uint32_t count_at_least);

    // False when no cell can pass in the window of shape w at `start` of sequence `seq`: a
    // counter starts at 0, grows at a tile by at most the number of times the cell is in the tile's
    // list (once, unless lists repeat cells) and never beyond cap, so passing (counter > t) needs
    // more than t such steps over the window's tiles, and cap > t. Such a window changes no match
    // and leaves clean counters behind, so leaving it out changes no result. The answer depends on
    // the window's tile codes only. Needs resolve_positions of the same tiles.
    bool may_pass(const PositionTiles& tiles, uint32_t seq, size_t start, const WindowShapes::Shape& w) const {
        if (w.cap <= t_) return false;
        const size_t k = static_cast<size_t>(tiles.kmer_size());
        const uint32_t* most = most_.data() + tiles.first(seq) + start;
        uint64_t f = w.m != w.nk ? most[w.n - k] : 0;
        for (size_t j = 0; j < w.nk; ++j) f += most[j * k];
        return f > t_;
    }

    // All windows of one group, in the given order, each from clean counters; their tiles are the
    // codes of `tiles`, as resolved by resolve_positions. cap = W div k with W = sliding_size
    // when positive, else the window's length. Windows shorter than k are skipped.
    void count_windows(const PositionTiles& tiles, std::span<const GroupWindows::Window> windows,
                       int32_t sliding_size);

    // Cells of the group in the order of their first pass, and their match counts.
    std::span<const uint32_t> matched() const { return {matched_.get(), n_matched_}; }
    uint32_t match_count(uint32_t cell) const { return match_count_[cell]; }
    // Ends a group: match counts of the matched cells back to zero.
    void clear_matches();

private:
    static constexpr uint32_t kNoRow = 0xFFFFFFFFu;

    void rebind(const CsrView& csr, uint64_t n_queried, std::optional<bool> repeats);

    // Row of `code` in keys, or kNoRow. With strictly ascending keys (the query's) a directory on
    // the top bits of the code narrows the search to a few keys; otherwise the plain bisection
    // over [0, n_found). Both find the same row when keys are distinct.
    uint32_t find(uint64_t code) const;
    uint32_t bisect(uint64_t code, uint64_t lo, uint64_t hi) const;
    // The cell range of a tile: cell_data[begin, begin + n), or begin = kNotFound.
    struct Span {
        uint64_t begin;
        uint64_t n;
    };
    static constexpr uint64_t kNotFound = ~uint64_t{0};
    // spans[j] = cell range of codes[j] (kNotFound for code 0 and codes that are no key), for n
    // codes, as a software pipeline: directory, first key and offsets are prefetched ahead.
    // most[j] (when given) = how often the most frequent cell of codes[j]'s list is in it.
    void resolve(const uint64_t* codes, size_t n, Span* spans, uint32_t* most = nullptr);
    // Counts the found rows of a group once each (seen_rows_), the codes that are no key into
    // absent_; a used row has a list of more than `least` and fewer than `most` cells.
    struct StatsSink {
        GroupKmerCounts* counts;
        uint32_t most, least;
    };
    void resolve_counted(const uint64_t* codes, size_t n, Span* spans, uint32_t* most, const StatsSink& stats);
    template <bool kStats>
    void resolve_impl(const uint64_t* codes, size_t n, Span* spans, uint32_t* most, const StatsSink* stats);
    // Starts the statistics of a group of n positions: no row seen, no code absent.
    void start_stats(size_t n_positions);
    // row_most_ of the lists, left empty when no list repeats a cell.
    void list_repeats(std::optional<bool> known = std::nullopt);
    uint64_t filter_hash(uint64_t code) const { return (code * 0x9E3779B97F4A7C15ull) >> filter_shift_; }
    // The counting of one window over resolved spans; spans_end bounds the spans that follow
    // (possibly of later windows), whose cell lists are prefetched meanwhile.
    void count_spans(const Span* spans, uint32_t m, uint64_t cap, const Span* spans_end,
                     const uint32_t* cell_data);
    // count_spans of a window of exactly cap tiles over lists that repeat no cell (the usual).
    void count_spans_once(const Span* spans, uint32_t m, const Span* spans_end, const uint32_t* cell_data);
    // Copies the distinct cell lists of spans[0, n) into local_cells_ and points the spans there;
    // renumbers the cells to their index among the group's cells (group_cells_ maps them back).
    // False, and nothing changed, when the copy would be too big.
    bool gather_cells(Span* spans, size_t n);
    // masks_: per position, the cells of its list that can pass, as bits (slice_words_ words;
    // group_cells_ maps a bit to its compact cell, occurrences_ back). False when they take more
    // than kMaxSliceWords. The windows then count in the index-wide arrays and in place.
    bool build_masks(const Span* spans, size_t n);
    // The window whose full tiles are the positions first + j * step (j < cap) and whose tail tile
    // (if any) is the position `tail`, from the masks: true when done; false, and nothing changed,
    // when a cell that has not passed yet in the group may pass, which count_spans must then
    // count for the order of the matched list.
    bool count_sliced(size_t first, size_t step, uint32_t cap, size_t tail);
    // count_sliced with counts of P bits (cap < 2^P); at_*: whether tiles cap - 1 and cap are keys.
    template <unsigned P>
    bool count_sliced_planes(size_t first, size_t step, uint32_t cap, size_t tail, bool at_last_full,
                             bool at_tail);
    void evaluate(uint32_t a);
    void grow_touched(size_t need);
    // Both window counters, before tile a: its cell lists a few tiles ahead are prefetched.
    static void prefetch_ahead(const Span* spans, uint32_t a, const Span* spans_end, const uint32_t* cell_data) {
        constexpr size_t D = 6;  // tiles ahead whose cell lists are prefetched
        const Span* ahead = spans + a + D;
        if (ahead < spans_end && ahead->begin != kNotFound) {
            __builtin_prefetch(&cell_data[ahead->begin]);
            __builtin_prefetch(&cell_data[ahead->begin] + 16);
        }
    }
    // Room in the touched list for n more cells and the slot past them, which the branch-free loops
    // always write; returns the list, moved if it grew.
    uint32_t* touched_room(size_t n_touched, uint64_t n) {
        if (n_touched + n >= touched_capacity_) [[unlikely]] {
            n_touched_ = n_touched;
            grow_touched(n_touched + n + 1);
        }
        return touched_.get();
    }

    // A cell's counter in one word, so that a hit costs one load and one store: the low half is
    // the hit count (saturating at cap), the high half the last tile of the current window
    // containing the cell.
    using CellState = uint64_t;
    static constexpr uint64_t kLastTileMask = ~uint64_t{0xFFFFFFFFu};

    CsrView csr_;
    RawVector<uint64_t> filter_;     // bits of filter_hash of the keys; empty: no filter
    unsigned filter_shift_ = 0;
    // Whether the filter is still used: dropped when more than half of the first kFilterSample
    // non-zero codes looked up pass it.
    static constexpr uint64_t kFilterSample = uint64_t{1} << 16;
    bool filter_pays_ = true;
    uint64_t filter_tested_ = 0, filter_passed_ = 0;
    RawVector<uint32_t> row_most_;   // per row: how often its most frequent cell is in its list
    std::vector<uint32_t> seen_rows_;  // open addressing: the rows a group's statistics counted
    size_t seen_mask_ = 0;
    unsigned seen_shift_ = 60;
    std::vector<uint64_t> absent_;     // a group's codes that are no key, with repeats
    std::vector<size_t> candidates_;
    RawVector<uint32_t> directory_;  // empty: plain bisection
    unsigned shift_ = 0;               // bucket of a code: code >> shift_
    uint32_t t_;
    bool single_count_;

    size_t cells_capacity_ = 0;  // entries of the per-cell arrays
    std::unique_ptr<CellState[]> state_;
    std::unique_ptr<uint32_t[]> match_count_;
    // The arrays counted in: state_ and match_count_, or those of the group's own cells.
    CellState* cells_ = nullptr;
    uint32_t* match_ = nullptr;
    std::unique_ptr<uint32_t[]> matched_;
    size_t n_matched_ = 0;
    // A cell enters the touched list when its counter is 0 at a hit; it can fall back to 0 and be
    // hit again, so two entries per cell (plus one) is the bound for windows of ceil(W / k) tiles.
    // A window with more tiles than that (a sequence type whose slices lie about their length)
    // grows the list instead of writing past it.
    std::unique_ptr<uint32_t[]> touched_;
    size_t touched_capacity_ = 0;
    size_t n_touched_ = 0;

    std::vector<Span> spans_;  // resolved tiles of the batch being counted, or positions of a group
    std::vector<Span> window_spans_;
    // Per position of a group: how often the most frequent cell of its code's list is in it (1
    // for a list of distinct cells, 0 for no list).
    std::vector<uint32_t> most_;
    std::unique_ptr<uint32_t[]> occurrences_;  // per compact cell, zero between uses
    // A group's cell lists, copied together (at most this many cells, 64 MB).
    static constexpr uint64_t kLocalCellsBudget = uint64_t{1} << 24;
    struct SeenList {
        uint64_t begin;  // start in cell_data, kNotFound = free slot
        uint32_t local;  // start in local_cells_
    };
    std::vector<SeenList> seen_;
    std::vector<uint32_t> local_cells_;  // the copied lists, in group cell numbers
    std::unique_ptr<uint32_t[]> local_id_;  // compact cell -> group cell number, kNoRow between groups
    std::vector<uint32_t> group_cells_;     // group cell number or bit -> compact cell
    std::vector<CellState> group_state_;
    std::vector<uint32_t> group_match_;
    std::vector<uint32_t> rows_;
    // Windows without the per-cell counting: when the group's cells that can pass fit in a few
    // words and no list repeats a cell, a window's counters are bit-sliced over masks.
    static constexpr size_t kMaxSliceWords = 4;
    static constexpr size_t kNoTail = ~size_t{0};
    bool sliced_ = false;
    size_t slice_words_ = 0;
    std::vector<uint32_t> counted_;  // compact cells with a non-zero entry in occurrences_
    std::vector<uint32_t> position_cells_;  // the lists of a group's positions, one after another
    std::vector<uint64_t> masks_;
    std::vector<uint64_t> matched_bits_;  // group cells that passed in the group, as bits
    std::vector<uint64_t> passes_;        // per word: cells passing once, then twice in a window
};

}  // namespace tesko
