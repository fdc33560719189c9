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
#include <span>
#include <vector>

#include "indexes/quantify/group_windows.hpp"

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
};

// Counters of the work done, for benchmarks.
struct HitCountingTally {
    uint64_t windows = 0;
    uint64_t tiles = 0;
    uint64_t lookups = 0;  // binary searches (non-zero tiles)
    uint64_t found = 0;    // tiles whose code is a key
};

// The working state of one quantify_where call: per compact cell a hit counter, a last-hit tile
// and a match count, the touched list of the current window and the matched list of the current
// group. Counters are zero between windows and match counts zero between groups; only touched and
// matched cells are reset, never whole arrays.
class HitCounter {
public:
    // csr must have passed check_csr and stay alive (and unchanged) while this object is used.
    HitCounter(const CsrView& csr, uint32_t threshold, bool single_count);
    HitCounter(const HitCounter&) = delete;
    HitCounter& operator=(const HitCounter&) = delete;

    // Starts a group: the matched list becomes empty.
    void begin_group() { n_matched_ = 0; }
    // Counts every window of the batch in order, each from clean counters, and resets the
    // counters of the cells it touched.
    void count_batch(const TileBatch& batch);
    // One window: tiles[0, m), cap = W div k.
    void count_window(const uint64_t* tiles, uint32_t m, uint64_t cap);

    // All windows of one group, in the given order, each from clean counters; their tiles are the
    // codes of `tiles` (resolved here once per position). cap = W div k with W = sliding_size
    // when positive, else the window's length. Windows shorter than k are skipped.
    void count_windows(const PositionTiles& tiles, std::span<const GroupWindows::Window> windows,
                       int32_t sliding_size);

    // Cells of the group in the order of their first pass, and their match counts.
    std::span<const uint32_t> matched() const { return {matched_.get(), n_matched_}; }
    uint32_t match_count(uint32_t cell) const { return match_count_[cell]; }
    // Ends a group: match counts of the matched cells back to zero.
    void clear_matches();

    const HitCountingTally& tally() const { return tally_; }

private:
    static constexpr uint32_t kNoRow = 0xFFFFFFFFu;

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
    void resolve(const uint64_t* codes, size_t n, Span* spans);
    // The counting of one window over resolved spans; spans_end bounds the spans that follow
    // (possibly of later windows), whose cell lists are prefetched meanwhile.
    void count_spans(const Span* spans, uint32_t m, uint64_t cap, const Span* spans_end,
                     const uint32_t* cell_data);
    // Copies the distinct cell lists of spans[0, n) into local_cells_ and points the spans there;
    // renumbers the cells to their index among the group's cells (group_cells_ maps them back).
    // False, and nothing changed, when the copy would be too big.
    bool gather_cells(Span* spans, size_t n);
    void evaluate(uint32_t a);
    void grow_touched(size_t need);

    // A cell's counter in one word, so that a hit costs one load and one store: the low half is
    // the hit count (saturating at cap), the high half the last tile of the current window
    // containing the cell.
    using CellState = uint64_t;
    static constexpr uint64_t kLastTileMask = ~uint64_t{0xFFFFFFFFu};

    CsrView csr_;
    std::vector<uint32_t> directory_;  // empty: plain bisection
    unsigned shift_ = 0;               // bucket of a code: code >> shift_
    uint32_t t_;
    bool single_count_;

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
    // A group's cell lists, copied together (at most this many cells, 64 MB).
    static constexpr uint64_t kLocalCellsBudget = uint64_t{1} << 24;
    struct SeenList {
        uint64_t begin;  // start in cell_data, kNotFound = free slot
        uint32_t local;  // start in local_cells_
    };
    std::vector<SeenList> seen_;
    std::vector<uint32_t> local_cells_;  // the copied lists, in group cell numbers
    std::unique_ptr<uint32_t[]> local_id_;  // compact cell -> group cell number, kNoRow between groups
    std::vector<uint32_t> group_cells_;     // group cell number -> compact cell
    std::vector<CellState> group_state_;
    std::vector<uint32_t> group_match_;
    std::vector<uint32_t> rows_;
    HitCountingTally tally_;
};

}  // namespace tesko
