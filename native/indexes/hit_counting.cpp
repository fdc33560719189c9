/*
 * Counts, per query window, how many of its k-byte tiles map to each cell through a CSR query
 * answer (ascending keys, offsets into cell_data, cell indices below n_unique) that check_csr
 * validates. TileBatch cuts windows into tile codes; HitCounter bisects for each code, raises
 * capped per-cell counters and, from tile cap - 1 on, evaluates touched cells against the
 * pass_threshold value. Counters are cleared after each window; matches accumulate until
 * clear_matches.
 */
#include "indexes/hit_counting.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.hpp"

namespace tesko {

bool tile_has_n(const uint8_t* p, int k) { return std::memchr(p, 'N', static_cast<size_t>(k)) != nullptr; }

// The threshold is the number of whole k-mers in |sliding_size| (integer division) times
// pct_threshold, truncated: sliding 100, k 31, pct 0.5 gives 3 * 0.5 = 1.5, so 1, and a cell needs
// more than 1 hit. NaN gives the maximum, so nothing passes.
uint32_t pass_threshold(int32_t sliding_size, int kmer_size, float pct_threshold) {
    const int64_t s = sliding_size < 0 ? -static_cast<int64_t>(sliding_size) : sliding_size;
    const float threshold = static_cast<float>(s / kmer_size) * pct_threshold;
    if (std::isnan(threshold)) return std::numeric_limits<uint32_t>::max();
    if (threshold <= -1.0f) {
        // A negative integer compared as unsigned: far above any counter. Below the 32-bit range
        // the conversion has no defined value; take the one the hardware gives (INT32_MIN).
        if (threshold < -2147483648.0f) return 0x80000000u;
        return static_cast<uint32_t>(static_cast<int32_t>(threshold));
    }
    if (threshold >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(threshold);  // (-1, 0) truncates to 0
}

void check_csr(const CsrView& csr) {
    auto bad = [](const std::string& what) { throw ValueError("inconsistent query result: " + what); };
    if (csr.n_found == 0) return;
    if (csr.n_indptr < csr.n_found + 1)
        bad("cell_indptr has " + std::to_string(csr.n_indptr) + " entries for " + std::to_string(csr.n_found) +
            " kmer_keys");
    for (uint64_t i = 0; i < csr.n_found; ++i)
        if (csr.indptr[i + 1] < csr.indptr[i]) bad("cell_indptr decreases at entry " + std::to_string(i + 1));
    const uint64_t begin = csr.indptr[0], end = csr.indptr[csr.n_found];
    if (end > csr.n_cell_data)
        bad("cell_indptr points past cell_data (" + std::to_string(end) + " > " + std::to_string(csr.n_cell_data) +
            ")");
    // Only cells inside the referenced range [indptr[0], indptr[n_found]) are checked, which is
    // the only part of cell_data the counting reads.
    for (uint64_t x = begin; x < end; ++x)
        if (csr.cell_data[x] >= csr.n_unique)
            bad("cell index " + std::to_string(csr.cell_data[x]) + " is not below N_unique " +
                std::to_string(csr.n_unique));
}

std::span<uint64_t> TileBatch::add_window(const uint8_t* bytes, size_t n, uint64_t cap) {
    const size_t k = static_cast<size_t>(k_);
    const size_t nk = n / k;
    // One tile per k bytes plus a tail tile for any remainder: n = 70, k = 31 gives nk = 2 and m =
    // 3, the tail covering bytes 39 to 69.
    const size_t m = nk + (n % k != 0 ? 1 : 0);
    if (m > std::numeric_limits<uint32_t>::max())
        throw ValueError("window of " + std::to_string(n) + " bytes has too many tiles");
    const size_t first = codes_.size();
    codes_.resize(first + m);
    uint64_t* out = codes_.data() + first;
    for (size_t j = 0; j < nk; ++j) out[j] = tile_code(bytes + j * k, k_);
    // Tail tile: the last k bytes, overlapping the previous tile.
    if (m != nk) out[nk] = tile_code(bytes + n - k, k_);
    windows_.push_back(Window{first, static_cast<uint32_t>(m), cap});
    // The span points into codes_, so a later add_window that grows codes_ can move it.
    return {out, m};
}

HitCounter::HitCounter(const CsrView& csr, uint32_t threshold, bool single_count)
    : csr_(csr), t_(threshold), single_count_(single_count) {
    const size_t n = static_cast<size_t>(csr.n_unique) + 1;
    state_ = std::make_unique<CellState[]>(n);    // zeroed
    match_count_ = std::make_unique<uint32_t[]>(n);  // zeroed
    matched_ = std::make_unique_for_overwrite<uint32_t[]>(n);
    touched_capacity_ = 2 * static_cast<size_t>(csr.n_unique) + 1;
    touched_ = std::make_unique_for_overwrite<uint32_t[]>(touched_capacity_);
}

// Bisection over keys[0, n_found), which must be ascending; returns the row index or -1.
int64_t HitCounter::find(uint64_t code) const {
    const uint64_t* keys = csr_.keys;
    int64_t lo = 0, hi = static_cast<int64_t>(csr_.n_found) - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) >> 1;
        const uint64_t key = keys[mid];
        if (key == code) return mid;
        if (key < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

void HitCounter::grow_touched() {
    const size_t cap = touched_capacity_ * 2;
    auto bigger = std::make_unique_for_overwrite<uint32_t[]>(cap);
    std::memcpy(bigger.get(), touched_.get(), n_touched_ * sizeof(uint32_t));
    touched_ = std::move(bigger);
    touched_capacity_ = cap;
}

void HitCounter::evaluate(uint32_t a) {
    for (size_t j = 0; j < n_touched_; ++j) {
        const uint32_t c = touched_[j];
        CellState& s = state_[c];
        // A first pass records the cell once in matched_ and applies this tile's leak itself, then
        // skips the leak below so it is taken once; later passes reset the counter and count again
        // unless single_count_.
        if (s.hits > t_) {
            uint32_t& mc = match_count_[c];
            if (mc == 0) {
                mc = 1;
                matched_[n_matched_++] = c;
                if (s.last_tile != a) --s.hits;
                continue;
            }
            if (!single_count_) {
                s.hits = 0;
                // Saturating: a wrap to 0 would list the cell twice in the matched list.
                if (mc != std::numeric_limits<uint32_t>::max()) ++mc;
            }
        }
        if (s.last_tile == a) continue;
        if (s.hits > 0) --s.hits;
    }
}

void HitCounter::count_window(const uint64_t* tiles, uint32_t m, uint64_t cap) {
    n_touched_ = 0;
    ++tally_.windows;
    tally_.tiles += m;
    const uint32_t* cell_data = csr_.cell_data;
    const uint64_t* indptr = csr_.indptr;
    for (uint32_t a = 0; a < m; ++a) {
        const uint64_t code = tiles[a];
        if (code == 0) continue;
        ++tally_.lookups;
        const int64_t i = find(code);
        if (i < 0) continue;
        ++tally_.found;
        for (uint64_t x = indptr[i], end = indptr[i + 1]; x < end; ++x) {
            const uint32_t c = cell_data[x];
            CellState& s = state_[c];
            // A cell enters touched_ whenever its counter is 0, so a cell whose counter fell back
            // to 0 in evaluate is listed again; grow_touched doubles the list when it is full.
            if (s.hits == 0) {
                if (n_touched_ == touched_capacity_) grow_touched();
                touched_[n_touched_++] = c;
            }
            if (s.hits < cap) ++s.hits;  // min(hits + 1, cap); hits never exceeds cap
            s.last_tile = a;
        }
        // The first cap - 1 tiles only accumulate.
        if (static_cast<uint64_t>(a) + 1 < cap && a + 1 != m) continue;
        evaluate(a);
    }
    // Resetting only touched cells leaves every counter zero for the next window without a pass
    // over n_unique.
    for (size_t j = 0; j < n_touched_; ++j) state_[touched_[j]] = CellState{0, 0};
    n_touched_ = 0;
}

void HitCounter::count_batch(const TileBatch& batch) {
    const uint64_t* codes = batch.codes();
    for (const TileBatch::Window& w : batch.windows()) count_window(codes + w.first, w.m, w.cap);
}

void HitCounter::clear_matches() {
    // Zeroing only the listed cells restores the all-zero match counts at a cost proportional to
    // the matches.
    for (size_t j = 0; j < n_matched_; ++j) match_count_[matched_[j]] = 0;
    n_matched_ = 0;
}

}  // namespace tesko
