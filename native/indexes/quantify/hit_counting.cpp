#include "indexes/quantify/hit_counting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "fastq/kmer_code.hpp"
#include "indexes/quantify/kmer_collection.hpp"
#include "indexes/quantify/quantify.hpp"
#include "indexes/quantify/sliced_counters.hpp"

namespace tesko {

bool tile_has_n(const uint8_t* p, int k) { return std::memchr(p, 'N', static_cast<size_t>(k)) != nullptr; }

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

namespace {

[[noreturn]] void bad_csr(const std::string& what) { throw ValueError("inconsistent query result: " + what); }

// check_csr's tests of the offsets; the cells are checked by the caller.
void check_csr_offsets(const CsrView& csr) {
    const auto bad = bad_csr;
    if (csr.n_found > 0xFFFFFFFEull) bad("more than 4,294,967,294 kmer_keys");
    if (csr.n_indptr < csr.n_found + 1)
        bad("cell_indptr has " + std::to_string(csr.n_indptr) + " entries for " + std::to_string(csr.n_found) +
            " kmer_keys");
    for (uint64_t i = 0; i < csr.n_found; ++i)
        if (csr.indptr[i + 1] < csr.indptr[i]) bad("cell_indptr decreases at entry " + std::to_string(i + 1));
    const uint64_t end = csr.indptr[csr.n_found];
    if (end > csr.n_cell_data)
        bad("cell_indptr points past cell_data (" + std::to_string(end) + " > " + std::to_string(csr.n_cell_data) +
            ")");
}

[[noreturn]] void bad_cell(uint32_t cell, uint32_t n_unique) {
    bad_csr("cell index " + std::to_string(cell) + " is not below N_unique " + std::to_string(n_unique));
}

}  // namespace

bool check_csr(const CsrView& csr, std::vector<uint32_t>& stamps) {
    if (csr.n_found == 0) return false;
    check_csr_offsets(csr);
    // A stamp per cell: the last row (+ 1) that listed it. Rows cover [indptr[0], indptr[n_found])
    // in order, so the first bad cell is the one check_csr names.
    stamps.assign(static_cast<size_t>(csr.n_unique) + 1, 0);
    uint32_t* const stamp_of = stamps.data();
    const uint32_t* const cell_data = csr.cell_data;
    const uint32_t n_unique = csr.n_unique;
    bool repeats = false;
    for (uint64_t r = 0; r < csr.n_found; ++r) {
        const uint32_t stamp = static_cast<uint32_t>(r + 1);  // n_found < 2^32 - 1
        for (uint64_t x = csr.indptr[r], end = csr.indptr[r + 1]; x < end; ++x) {
            const uint32_t c = cell_data[x];
            if (c >= n_unique) [[unlikely]] bad_cell(c, n_unique);
            repeats |= stamp_of[c] == stamp;
            stamp_of[c] = stamp;
        }
    }
    return repeats;
}

void check_csr(const CsrView& csr) {
    auto bad = [](const std::string& what) { throw ValueError("inconsistent query result: " + what); };
    if (csr.n_found == 0) return;
    if (csr.n_found > 0xFFFFFFFEull) bad("more than 4,294,967,294 kmer_keys");
    if (csr.n_indptr < csr.n_found + 1)
        bad("cell_indptr has " + std::to_string(csr.n_indptr) + " entries for " + std::to_string(csr.n_found) +
            " kmer_keys");
    for (uint64_t i = 0; i < csr.n_found; ++i)
        if (csr.indptr[i + 1] < csr.indptr[i]) bad("cell_indptr decreases at entry " + std::to_string(i + 1));
    const uint64_t begin = csr.indptr[0], end = csr.indptr[csr.n_found];
    if (end > csr.n_cell_data)
        bad("cell_indptr points past cell_data (" + std::to_string(end) + " > " + std::to_string(csr.n_cell_data) +
            ")");
    for (uint64_t x = begin; x < end; ++x)
        if (csr.cell_data[x] >= csr.n_unique)
            bad("cell index " + std::to_string(csr.cell_data[x]) + " is not below N_unique " +
                std::to_string(csr.n_unique));
}

std::span<uint64_t> TileBatch::add_window(const uint8_t* bytes, size_t n, uint64_t cap) {
    const size_t k = static_cast<size_t>(k_);
    const size_t nk = n / k;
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
    return {out, m};
}

void PositionTiles::build(std::span<const SequenceBytes> seqs) {
    const size_t k = static_cast<size_t>(k_);
    first_.resize(seqs.size());
    size_t total = 0;
    for (size_t s = 0; s < seqs.size(); ++s) {
        first_[s] = total;
        if (seqs[s].n >= k) total += seqs[s].n - k + 1;
    }
    codes_.resize(total);
    const uint64_t mask = k == 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * k)) - 1;
    uint64_t* out = codes_.data();
    uint8_t invalid = 0;
    for (const SequenceBytes& seq : seqs)
        for (size_t x = 0; x < seq.n; ++x) invalid |= kTileBaseTable[seq.data[x]];
    regular_ = (invalid & kTileInvalid) == 0;
    for (const SequenceBytes& seq : seqs) {
        if (seq.n < k) continue;
        // Rolling code; a position whose k bytes include an 'N' (the last one at or after it)
        // gets 0. Invalid bytes other than 'N' contribute the bits of A, as in tile_code.
        uint64_t code = 0;
        size_t after_n = 0;  // first position whose tile holds no 'N' seen so far
        for (size_t x = 0; x < seq.n; ++x) {
            const uint8_t b = seq.data[x];
            code = ((code << 2) | (kTileBaseTable[b] & 3)) & mask;
            if (b == 'N') after_n = x + 1;
            if (x + 1 >= k) {
                const size_t p = x + 1 - k;
                *out++ = p >= after_n ? code : 0;
            }
        }
    }
}

HitCounter::HitCounter(const CsrView& csr, uint32_t threshold, bool single_count, uint64_t n_queried)
    : HitCounter(threshold, single_count) {
    rebind(csr, n_queried);
}

void HitCounter::rebind(const CsrView& csr, uint64_t n_queried) { rebind(csr, n_queried, std::nullopt); }

void HitCounter::rebind(const CsrView& csr, uint64_t n_queried, bool repeats) {
    rebind(csr, n_queried, std::optional<bool>(repeats));
}

void HitCounter::rebind(const CsrView& csr, uint64_t n_queried, std::optional<bool> repeats) {
    csr_ = csr;
    // The per-cell arrays are clean between groups (counters, match counts and occurrences zero,
    // local ids kNoRow): they are kept while the new answer's cells fit them.
    const size_t n = static_cast<size_t>(csr.n_unique) + 1;
    if (n > cells_capacity_) {
        state_ = std::make_unique<CellState[]>(n);       // zeroed
        match_count_ = std::make_unique<uint32_t[]>(n);  // zeroed
        matched_ = std::make_unique_for_overwrite<uint32_t[]>(n);
        occurrences_ = std::make_unique<uint32_t[]>(n);  // zeroed
        local_id_ = std::make_unique_for_overwrite<uint32_t[]>(n);
        std::fill_n(local_id_.get(), n, kNoRow);
        cells_capacity_ = n;
    }
    if (touched_capacity_ < 2 * static_cast<size_t>(csr.n_unique) + 1) {
        touched_capacity_ = 2 * static_cast<size_t>(csr.n_unique) + 1;
        touched_ = std::make_unique_for_overwrite<uint32_t[]>(touched_capacity_);
    }
    n_matched_ = 0;
    n_touched_ = 0;
    cells_ = state_.get();
    match_ = match_count_.get();
    list_repeats(repeats);

    filter_.clear();
    filter_shift_ = 0;
    filter_pays_ = true;
    filter_tested_ = filter_passed_ = 0;
    directory_.clear();
    shift_ = 0;

    // Filter: one bit per hash of a key, about 32 bits per key, so that most codes that are no
    // key (the bulk of a group's positions) are ruled out by one read of a table that stays in
    // the cache, instead of reading keys.
    // Where most queried codes were found, most codes looked up are keys: the filter would
    // rule out little, and building it costs a cache miss per key.
    if (csr.n_found >= 64 && 2 * csr.n_found <= n_queried) {
        const unsigned bits = std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(csr.n_found)) + 5, 12, 28);
        filter_shift_ = 64 - bits;
        filter_.assign((size_t{1} << bits) / 64, 0);
        for (uint64_t i = 0; i < csr.n_found; ++i) {
            const uint64_t h = filter_hash(csr.keys[i]);
            filter_[h >> 6] |= uint64_t{1} << (h & 63);
        }
    }

    // Directory: about one key per bucket of the code's top bits, so that a lookup costs two
    // cache misses instead of the twenty-odd steps of a bisection over millions of keys.
    const uint64_t nk = csr.n_found;
    if (nk < 64) return;
    for (uint64_t i = 1; i < nk; ++i)
        if (csr.keys[i] <= csr.keys[i - 1]) return;  // not strictly ascending: bisection only
    const unsigned bits = std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(nk)) - 1, 4, 22);
    const unsigned width = static_cast<unsigned>(std::bit_width(csr.keys[nk - 1]));
    shift_ = width > bits ? width - bits : 0;
    const size_t buckets = static_cast<size_t>(csr.keys[nk - 1] >> shift_) + 1;
    directory_.assign(buckets + 1, 0);
    for (uint64_t i = 0; i < nk; ++i) ++directory_[(csr.keys[i] >> shift_) + 1];
    for (size_t h = 0; h < buckets; ++h) directory_[h + 1] += directory_[h];
}

void HitCounter::list_repeats(std::optional<bool> known) {
    // Lists of distinct cells (the usual case) need no table: their most frequent cell is there
    // once. One look per cell tells: occurrences_ holds the last row (+ 1) that listed the cell.
    const uint32_t* cell_data = csr_.cell_data;
    uint32_t* occ = occurrences_.get();
    row_most_.clear();
    bool repeats = known.value_or(false);
    if (!known) {
        for (uint64_t r = 0; r < csr_.n_found && !repeats; ++r) {
            const uint32_t stamp = static_cast<uint32_t>(r + 1);  // n_found < 2^32 - 1
            for (uint64_t i = csr_.indptr[r], end = csr_.indptr[r + 1]; i < end; ++i) {
                repeats |= occ[cell_data[i]] == stamp;
                occ[cell_data[i]] = stamp;
            }
        }
        std::fill_n(occ, static_cast<size_t>(csr_.n_unique) + 1, 0);
    }
    if (!repeats) return;
    row_most_.assign(csr_.n_found, 0);
    for (uint64_t r = 0; r < csr_.n_found; ++r) {
        const uint32_t* x = cell_data + csr_.indptr[r];
        const uint64_t n = csr_.indptr[r + 1] - csr_.indptr[r];
        uint32_t most = 0;
        for (uint64_t i = 0; i < n; ++i) most = std::max(most, ++occ[x[i]]);
        for (uint64_t i = 0; i < n; ++i) occ[x[i]] = 0;
        row_most_[r] = most;
    }
}

uint32_t HitCounter::bisect(uint64_t code, uint64_t lo_, uint64_t hi_) const {
    const uint64_t* keys = csr_.keys;
    int64_t lo = static_cast<int64_t>(lo_), hi = static_cast<int64_t>(hi_) - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) >> 1;
        const uint64_t key = keys[mid];
        if (key == code) return static_cast<uint32_t>(mid);
        if (key < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return kNoRow;
}

uint32_t HitCounter::find(uint64_t code) const {
    if (directory_.empty()) return bisect(code, 0, csr_.n_found);
    const uint64_t h = code >> shift_;
    if (h + 1 >= directory_.size()) return kNoRow;
    const uint32_t lo = directory_[h], hi = directory_[h + 1];
    for (uint32_t i = lo; i < hi; ++i)  // a bucket holds one or two keys on average
        if (csr_.keys[i] >= code) return csr_.keys[i] == code ? i : kNoRow;
    return kNoRow;
}

void HitCounter::resolve(const uint64_t* codes, size_t n, Span* spans, uint32_t* most) {
    resolve_impl<false>(codes, n, spans, most, nullptr);
}

void HitCounter::resolve_counted(const uint64_t* codes, size_t n, Span* spans, uint32_t* most,
                                 const StatsSink& stats) {
    resolve_impl<true>(codes, n, spans, most, &stats);
}

void HitCounter::start_stats(size_t n_positions) {
    // Twice the positions at least: probes stay short, and the table of a group stays in the cache.
    const size_t size = std::bit_ceil(std::max<size_t>(16, 2 * n_positions));
    seen_rows_.assign(size, kNoRow);
    seen_mask_ = size - 1;
    seen_shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    absent_.clear();
}

template <bool kStats>
void HitCounter::resolve_impl(const uint64_t* codes, size_t n, Span* spans, uint32_t* most, const StatsSink* stats) {
    // Codes that may be keys, by the filter; the others are not found.
    candidates_.resize(n);
    size_t nc = 0;
    size_t* cand = candidates_.data();
    const bool filtered = !filter_.empty() && filter_pays_;
    size_t tested = 0;
    for (size_t j = 0; j < n; ++j) {
        const uint64_t code = codes[j];
        spans[j] = Span{kNotFound, 0};
        if (most) most[j] = 0;
        bool maybe = code != 0;
        tested += maybe;
        if (filtered) {
            const uint64_t h = filter_hash(code);
            maybe &= (filter_[h >> 6] >> (h & 63)) & 1;
        }
        if constexpr (kStats) {
            if (!maybe && code != 0) absent_.push_back(code);
        }
        cand[nc] = j;
        nc += maybe;
    }
    if (filtered && filter_tested_ < kFilterSample) {
        // Where most codes are keys the filter rules out little and costs a cache miss per code
        // (its table outgrows the cache with millions of keys): judged on the first codes of the
        // answer, kept or dropped for the rest. Either way a lookup finds the same row.
        filter_tested_ += tested;
        filter_passed_ += nc;
        if (filter_tested_ >= kFilterSample && 2 * filter_passed_ > filter_tested_) filter_pays_ = false;
    }

    // The candidates as a software pipeline, D apart: prefetch the directory entry; prefetch the
    // bucket's first key; search and prefetch the row's offsets; read the offsets.
    constexpr size_t D = 16;
    const bool dir = !directory_.empty();
    const size_t buckets = dir ? directory_.size() - 1 : 0;
    rows_.resize(D);
    const uint64_t* indptr = csr_.indptr;
    const bool repeats = !row_most_.empty();
    for (size_t c = 0; c < nc + D; ++c) {
        if (dir) {
            if (c + 2 * D < nc) {
                const uint64_t h = codes[cand[c + 2 * D]] >> shift_;
                if (h < buckets) __builtin_prefetch(&directory_[h]);
            }
            if (c + D < nc) {
                const uint64_t h = codes[cand[c + D]] >> shift_;
                if (h < buckets) __builtin_prefetch(&csr_.keys[directory_[h]]);
            }
        }
        // Slot c % D holds the row of candidate c - D until candidate c's row replaces it.
        if (c >= D) {
            const size_t j = cand[c - D];
            const uint32_t r = rows_[(c - D) % D];
            if (r != kNoRow) {
                const uint64_t len = indptr[r + 1] - indptr[r];
                spans[j] = Span{indptr[r], len};
                __builtin_prefetch(&csr_.cell_data[indptr[r]]);  // read next by the counting
                if (most) most[j] = repeats ? row_most_[r] : len != 0;
                if constexpr (kStats) {
                    // Each found row once: a small table of the group's rows, not a table by row.
                    uint32_t* seen = seen_rows_.data();
                    size_t i = static_cast<size_t>((uint64_t{r} * 0x9E3779B97F4A7C15ull) >> seen_shift_);
                    while (seen[i] != r && seen[i] != kNoRow) i = (i + 1) & seen_mask_;
                    if (seen[i] == kNoRow) {
                        seen[i] = r;
                        ++stats->counts->n_kmers;
                        ++stats->counts->n_found;
                        stats->counts->n_used += len > stats->least && len < stats->most;
                    }
                }
            } else if constexpr (kStats) {
                absent_.push_back(codes[j]);
            }
        }
        if (c < nc) {
            const uint32_t r = find(codes[cand[c]]);
            rows_[c % D] = r;
            if (r != kNoRow) __builtin_prefetch(&indptr[r]);
        }
    }
}

void HitCounter::grow_touched(size_t need) {
    size_t cap = touched_capacity_;
    while (cap < need) cap *= 2;
    auto bigger = std::make_unique_for_overwrite<uint32_t[]>(cap);
    std::memcpy(bigger.get(), touched_.get(), n_touched_ * sizeof(uint32_t));
    touched_ = std::move(bigger);
    touched_capacity_ = cap;
}

void HitCounter::evaluate(uint32_t a) {
    CellState* const state = cells_;
    uint32_t* const match_count = match_;
    uint32_t* const matched = matched_.get();
    const uint32_t* const touched = touched_.get();
    const uint32_t t = t_;
    size_t n_matched = n_matched_;
    for (size_t j = 0, n = n_touched_; j < n; ++j) {
        const uint32_t c = touched[j];
        const CellState s = state[c];
        uint32_t h = static_cast<uint32_t>(s);
        const bool hit_here = static_cast<uint32_t>(s >> 32) == a;
        if (h > t) [[unlikely]] {
            uint32_t& mc = match_count[c];
            if (mc == 0) {
                mc = 1;
                matched[n_matched++] = c;
                if (!hit_here) state[c] = s - 1;  // h > t >= 0: no borrow
                continue;
            }
            if (!single_count_) {
                h = 0;
                // Saturating: a wrap to 0 would list the cell twice in the matched list.
                if (mc != std::numeric_limits<uint32_t>::max()) ++mc;
            }
        }
        // Leak one count unless hit at this tile (branch-free: the outcome is unpredictable).
        state[c] = (s & kLastTileMask) | (h - static_cast<uint32_t>(!hit_here & (h != 0)));
    }
    n_matched_ = n_matched;
}

void HitCounter::count_spans(const Span* spans, uint32_t m, uint64_t cap, const Span* spans_end,
                             const uint32_t* cell_data) {
    if (m == cap && row_most_.empty()) {
        count_spans_once(spans, m, spans_end, cell_data);
        return;
    }
    CellState* const state = cells_;
    uint32_t* touched = touched_.get();
    size_t n_touched = 0;
    for (uint32_t a = 0; a < m; ++a) {
        prefetch_ahead(spans, a, spans_end, cell_data);
        const Span span = spans[a];
        if (span.begin == kNotFound) continue;  // code 0 or not a key
        touched = touched_room(n_touched, span.n);
        const uint64_t tile_bits = static_cast<uint64_t>(a) << 32;
        for (const uint32_t *x = cell_data + span.begin, *end = x + span.n; x != end; ++x) {
            // Branch-free: whether a cell is new to the window is unpredictable.
            const uint32_t c = *x;
            const uint32_t h = static_cast<uint32_t>(state[c]);
            touched[n_touched] = c;
            n_touched += (h == 0);
            state[c] = tile_bits | (h + (h < cap));  // min(hits + 1, cap); hits never exceeds cap
        }
        // The first cap - 1 tiles only accumulate.
        if (static_cast<uint64_t>(a) + 1 < cap && a + 1 != m) continue;
        n_touched_ = n_touched;
        evaluate(a);
    }
    for (size_t j = 0; j < n_touched; ++j) state[touched[j]] = 0;
    n_touched_ = 0;
}

void HitCounter::count_spans_once(const Span* spans, uint32_t m, const Span* spans_end, const uint32_t* cell_data) {
    // The window's only evaluation is at its last tile, and only when that tile is a key: before
    // it the counters just accumulate (a cell at most once per tile, so never beyond m = cap, and
    // never back to 0), and after it they are cleared. So a cell passes when it is in more than t
    // of the m tiles, the touched list holds each cell once, and the evaluation clears as it goes.
    if (spans[m - 1].begin == kNotFound) return;
    CellState* const state = cells_;
    uint32_t* touched = touched_.get();
    size_t n_touched = 0;
    for (uint32_t a = 0; a < m; ++a) {
        prefetch_ahead(spans, a, spans_end, cell_data);
        const Span span = spans[a];
        if (span.begin == kNotFound) continue;
        touched = touched_room(n_touched, span.n);
        for (const uint32_t *x = cell_data + span.begin, *end = x + span.n; x != end; ++x) {
            const uint32_t c = *x;
            const CellState h = state[c];
            touched[n_touched] = c;
            n_touched += (h == 0);
            state[c] = h + 1;
        }
    }
    uint32_t* const match_count = match_;
    uint32_t* const matched = matched_.get();
    const uint32_t t = t_;
    size_t n_matched = n_matched_;
    for (size_t j = 0; j < n_touched; ++j) {
        const uint32_t c = touched[j];
        const CellState h = state[c];
        state[c] = 0;
        if (h > t) {
            uint32_t& mc = match_count[c];
            if (mc == 0) {
                mc = 1;
                matched[n_matched++] = c;
            } else if (!single_count_ && mc != std::numeric_limits<uint32_t>::max()) {
                ++mc;
            }
        }
    }
    n_matched_ = n_matched;
    n_touched_ = 0;
}

void HitCounter::count_window(const uint64_t* tiles, uint32_t m, uint64_t cap) {
    spans_.resize(m);
    resolve(tiles, m, spans_.data());
    count_spans(spans_.data(), m, cap, spans_.data() + m, csr_.cell_data);
}

void HitCounter::count_batch(const TileBatch& batch) {
    const size_t n = batch.n_tiles();
    spans_.resize(n);
    resolve(batch.codes(), n, spans_.data());
    const Span* spans = spans_.data();
    for (const TileBatch::Window& w : batch.windows()) count_spans(spans + w.first, w.m, w.cap, spans + n, csr_.cell_data);
}

bool HitCounter::gather_cells(Span* spans, size_t n) {
    // Distinct cell lists by their start in cell_data (lists of no cell are left out).
    size_t n_found = 0;
    uint64_t all = 0;  // cells over every position, repeats of a list included
    for (size_t j = 0; j < n; ++j) {
        const bool listed = spans[j].begin != kNotFound && spans[j].n != 0;
        n_found += listed;
        all += listed ? spans[j].n : 0;
    }
    const size_t table_size = std::bit_ceil(std::max<size_t>(2 * n_found, 16));
    seen_.assign(table_size, SeenList{kNotFound, 0});
    const size_t mask = table_size - 1;
    auto slot_of = [&](uint64_t begin) -> SeenList& {
        size_t i = static_cast<size_t>((begin * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (seen_[i].begin != kNotFound && seen_[i].begin != begin) i = (i + 1) & mask;
        return seen_[i];
    };
    // The distinct lists' size only matters when all of them together would pass the budget.
    uint64_t total = all;
    if (all > kLocalCellsBudget) {
        total = 0;
        for (size_t j = 0; j < n; ++j) {
            const Span& s = spans[j];
            if (s.begin == kNotFound || s.n == 0) continue;
            SeenList& e = slot_of(s.begin);
            if (e.begin == kNotFound) {
                e.begin = s.begin;
                total += s.n;
            }
        }
        if (total > kLocalCellsBudget) return false;  // read in place rather than copy that much
    }

    // Copy each list once, in position order, prefetching the lists ahead, with every cell
    // renumbered to its index among the group's cells; spans then point into the copy.
    local_cells_.resize(static_cast<size_t>(total));
    group_cells_.clear();
    for (SeenList& e : seen_) e.local = kNoRow;
    const uint32_t* cell_data = csr_.cell_data;
    uint32_t* const local_id = local_id_.get();
    constexpr size_t D = 8;
    uint32_t used = 0;
    for (size_t j = 0; j < n; ++j) {
        if (j + D < n && spans[j + D].begin != kNotFound) {
            __builtin_prefetch(&cell_data[spans[j + D].begin]);
            __builtin_prefetch(&cell_data[spans[j + D].begin] + 16);
        }
        Span& s = spans[j];
        if (s.begin == kNotFound) continue;
        if (s.n == 0) {
            s.begin = 0;
            continue;
        }
        SeenList& e = slot_of(s.begin);
        if (e.local == kNoRow) {
            e.begin = s.begin;
            e.local = used;
            uint32_t* out = local_cells_.data() + used;
            for (const uint32_t *x = cell_data + s.begin, *end = x + s.n; x != end; ++x) {
                uint32_t& id = local_id[*x];
                if (id == kNoRow) {
                    id = static_cast<uint32_t>(group_cells_.size());
                    group_cells_.push_back(*x);
                }
                *out++ = id;
            }
            used += static_cast<uint32_t>(s.n);
        }
        s.begin = e.local;
    }
    return true;
}

bool HitCounter::build_masks(const Span* spans, size_t n) {
    // The positions' lists, copied once in position order: the lists lie scattered over the
    // query's cell array, and each read there costs a cache and a page-table miss, so they are
    // read once, prefetched well ahead, and the passes below read the copy.
    const uint32_t* cell_data = csr_.cell_data;
    size_t all = 0;
    for (size_t j = 0; j < n; ++j) all += spans[j].begin != kNotFound ? spans[j].n : 0;
    // Short lists (the usual) are copied as a block of kBlock cells, without a call: the copy
    // has room for the excess, and the block stays within the query's cell array.
    constexpr size_t kBlock = 8;
    position_cells_.resize(all + kBlock);
    constexpr size_t D = 16;  // positions ahead whose lists are prefetched
    uint32_t* out = position_cells_.data();
    for (size_t j = 0; j < n; ++j) {
        if (j + D < n && spans[j + D].begin != kNotFound) __builtin_prefetch(&cell_data[spans[j + D].begin]);
        const Span s = spans[j];
        if (s.begin == kNotFound) continue;
        if (s.n <= kBlock && s.begin + kBlock <= csr_.n_cell_data)
            std::memcpy(out, cell_data + s.begin, kBlock * sizeof(uint32_t));
        else
            std::copy_n(cell_data + s.begin, s.n, out);
        out += s.n;
    }

    // A cell's counter grows by one per occurrence of the cell in a tile's list, and the tiles of
    // a window are distinct positions: a cell found at no more than t positions never passes.
    // The counters of cells are independent, so such cells are left out of the masks (and
    // counted, if ever, by count_spans, where they cannot pass either).
    uint32_t* const occ = occurrences_.get();
    const uint32_t t = t_;
    counted_.resize(all);
    uint32_t* const counted = counted_.data();
    size_t n_counted = 0;
    for (const uint32_t c : std::span<const uint32_t>(position_cells_.data(), all)) {
        // Branch-free: whether a cell is new to the group is unpredictable.
        const uint32_t o = occ[c];
        counted[n_counted] = c;
        n_counted += o == 0;
        occ[c] = o + (o <= t);
    }
    counted_.resize(n_counted);
    // Bits in order of first appearance; occurrences_ then holds a cell's bit (kNoRow: none)
    // until the group ends.
    group_cells_.clear();
    for (const uint32_t c : counted_) {
        const bool can_pass = occ[c] > t;
        occ[c] = can_pass ? static_cast<uint32_t>(group_cells_.size()) : kNoRow;
        if (can_pass) group_cells_.push_back(c);
    }
    const size_t words = (group_cells_.size() + 63) / 64;
    if (words > kMaxSliceWords) return false;
    slice_words_ = words;
    masks_.resize(n * words);
    const uint32_t* x = position_cells_.data();
    for (size_t j = 0; j < n; ++j) {
        // Cells without a bit go to a spare word: no branch on whether a cell can pass.
        uint64_t row[kMaxSliceWords + 1] = {};
        if (spans[j].begin != kNotFound)
            for (const uint32_t* end = x + spans[j].n; x != end; ++x) {
                const uint32_t bit = occ[*x];
                row[std::min<uint32_t>(bit >> 6, kMaxSliceWords)] |= uint64_t{1} << (bit & 63);
            }
        std::copy_n(row, words, masks_.data() + j * words);
    }
    matched_bits_.assign(words, 0);
    passes_.resize(2 * words);
    return true;
}

bool HitCounter::count_sliced(size_t first, size_t step, uint32_t cap, size_t tail) {
    // The window's tiles are 0 .. cap - 1 (full) and, when the length is not a multiple of k,
    // the tail tile cap. Evaluations happen at tiles cap - 1 and cap, each only when its code is
    // a key. Up to tile cap - 1 a counter only accumulates, so there it is the number c of the
    // first cap tiles holding the cell (lists repeat no cell, so c <= cap: no saturation). For
    // a cell that has passed before in the group (and without single_count), the evaluation at
    // cap - 1 counts a pass when c > t and restarts the counter from 0, else leaks one unless
    // the cell is in tile cap - 1; the tail tile then adds one if the cell is in it, and the
    // evaluation at cap counts a pass when the counter is above t: after a pass that needs
    // t = 0, otherwise c = t and no leak; without the evaluation at cap - 1, c + tail > t. A
    // second touched entry (the counter back to 0, then hit by the tail) only ever sees a
    // counter that the first entry has just restarted or left at or below t: it adds no pass.
    // A cell that has passed before under single_count changes nothing. A cell that has not
    // passed yet would pass for the first time, with the matched list's order at stake: left to
    // count_spans.
    const Span* spans = spans_.data();
    const bool at_last_full = spans[first + (static_cast<size_t>(cap) - 1) * step].begin != kNotFound;
    const bool at_tail = tail != kNoTail && spans[tail].begin != kNotFound;
    if (!at_last_full && !at_tail) return true;  // no evaluation: nothing passes
    // Planes for counts up to cap, as few as the common window lengths need.
    const unsigned planes = static_cast<unsigned>(std::bit_width(cap));
    if (planes <= 1) return count_sliced_planes<1>(first, step, cap, tail, at_last_full, at_tail);
    if (planes <= 2) return count_sliced_planes<2>(first, step, cap, tail, at_last_full, at_tail);
    if (planes <= 3) return count_sliced_planes<3>(first, step, cap, tail, at_last_full, at_tail);
    if (planes <= 4) return count_sliced_planes<4>(first, step, cap, tail, at_last_full, at_tail);
    if (planes <= 8) return count_sliced_planes<8>(first, step, cap, tail, at_last_full, at_tail);
    return count_sliced_planes<32>(first, step, cap, tail, at_last_full, at_tail);
}

template <unsigned P>
bool HitCounter::count_sliced_planes(size_t first, size_t step, uint32_t cap, size_t tail, bool at_last_full,
                                     bool at_tail) {
    const size_t words = slice_words_;
    const uint64_t* masks = masks_.data();
    const uint64_t t_zero = t_ == 0 ? ~uint64_t{0} : 0;
    uint64_t* const once = passes_.data();
    uint64_t* const twice = once + words;
    bool any = false;
    for (size_t w = 0; w < words; ++w) {
        SlicedCounters<P> counters;
        for (size_t j = 0; j < cap; ++j) counters.add(masks[(first + j * step) * words + w]);
        const uint64_t last = masks[(first + (cap - 1) * step) * words + w];
        const uint64_t tail_hit = tail != kNoTail ? masks[tail * words + w] : 0;
        const typename SlicedCounters<P>::Comparison c = counters.compare(t_);
        uint64_t pass_last_full = 0, pass_tail = 0;
        if (at_last_full) {
            pass_last_full = c.above;
            if (at_tail) pass_tail = tail_hit & ((c.above & t_zero) | (c.equal & (last | t_zero)));
        } else {
            pass_tail = c.above | (tail_hit & c.equal);
        }
        if ((pass_last_full | pass_tail) & ~matched_bits_[w]) return false;
        once[w] = pass_last_full ^ pass_tail;
        twice[w] = pass_last_full & pass_tail;
        any |= (pass_last_full | pass_tail) != 0;
    }
    if (single_count_ || !any) return true;
    uint32_t* const match_count = match_;
    for (size_t w = 0; w < words; ++w) {
        for (int pass = 1; pass <= 2; ++pass) {
            for (uint64_t bits = pass == 1 ? once[w] : twice[w]; bits != 0; bits &= bits - 1) {
                uint32_t& mc = match_count[group_cells_[w * 64 + static_cast<size_t>(std::countr_zero(bits))]];
                // Saturating, as count by count.
                mc = static_cast<uint32_t>(
                    std::min<uint64_t>(uint64_t{mc} + static_cast<uint64_t>(pass), std::numeric_limits<uint32_t>::max()));
            }
        }
    }
    return true;
}

void HitCounter::resolve_positions(const PositionTiles& tiles, GroupKmerCounts* stats, uint32_t count_at_most,
                                   uint32_t count_at_least) {
    const size_t n = tiles.size();
    spans_.resize(n);
    most_.resize(n);
    if (!stats) {
        resolve(tiles.data(), n, spans_.data(), most_.data());
        return;
    }
    // The distinct found codes are counted by row as they are looked up; the codes that are no
    // key are counted once each below. Code 0 (A...A in a regular group) is never looked up by
    // the counting: it is looked up here.
    start_stats(n);
    *stats = GroupKmerCounts{};
    resolve_counted(tiles.data(), n, spans_.data(), most_.data(), StatsSink{stats, count_at_most, count_at_least});
    RawVector<uint64_t> scratch;
    sort_unique_codes(absent_, scratch);
    stats->n_kmers += absent_.size();
    if (std::find(tiles.data(), tiles.data() + n, uint64_t{0}) != tiles.data() + n) {
        ++stats->n_kmers;
        const uint32_t r = find(0);
        if (r != kNoRow) {
            const uint64_t len = csr_.indptr[r + 1] - csr_.indptr[r];
            ++stats->n_found;
            stats->n_used += len > count_at_least && len < count_at_most;
        }
    }
}

GroupKmerCounts HitCounter::collection_stats(std::span<const SequenceBytes> seqs, int kmer_size,
                                             uint32_t count_at_most, uint32_t count_at_least) {
    absent_.clear();
    for (const SequenceBytes& s : seqs) append_window_codes(s.data, s.n, kmer_size, 1, false, absent_);
    RawVector<uint64_t> scratch;
    sort_unique_codes(absent_, scratch);
    GroupKmerCounts out;
    out.n_kmers = absent_.size();
    for (const uint64_t code : absent_) {
        const uint32_t r = find(code);
        if (r == kNoRow) continue;
        const uint64_t len = csr_.indptr[r + 1] - csr_.indptr[r];
        ++out.n_found;
        out.n_used += len > count_at_least && len < count_at_most;
    }
    absent_.clear();
    return out;
}

void HitCounter::count_windows(const PositionTiles& tiles, std::span<const GroupWindows::Window> windows,
                               int32_t sliding_size) {
    const size_t n = tiles.size();
    if (windows.empty()) return;

    // Counters of the group's own cells (a few thousand at most usually) stay in the first-level
    // cache, where the index-wide arrays would not. Back to the index-wide arrays on every exit.
    struct Restore {
        HitCounter& h;
        ~Restore() {
            for (uint32_t g : h.group_cells_) h.local_id_[g] = kNoRow;
            h.group_cells_.clear();
            for (uint32_t c : h.counted_) h.occurrences_[c] = 0;
            h.counted_.clear();
            h.cells_ = h.state_.get();
            h.match_ = h.match_count_.get();
            h.sliced_ = false;
        }
    } restore{*this};
    // Masks or copies pay only when the windows read the positions' cell lists many times over.
    WindowShapes shapes(tiles.kmer_size(), sliding_size);
    uint64_t window_tiles = 0;
    for (const GroupWindows::Window& w : windows) window_tiles += shapes.of(w.n).m;
    const bool dense = window_tiles >= 2 * static_cast<uint64_t>(n);
    sliced_ = dense && row_most_.empty() && build_masks(spans_.data(), n);
    const bool local = dense && !sliced_ && gather_cells(spans_.data(), n);
    const uint32_t* cells = csr_.cell_data;
    if (local) {
        cells = local_cells_.data();
        group_state_.assign(group_cells_.size(), 0);
        group_match_.assign(group_cells_.size(), 0);
        cells_ = group_state_.data();
        match_ = group_match_.data();
    }

    // Without a cell that can pass, no window changes anything.
    const bool none = sliced_ && slice_words_ == 0;
    const int kmer_size = tiles.kmer_size();
    const size_t k = static_cast<size_t>(kmer_size);
    for (const GroupWindows::Window& w : windows) {
        if (w.n < k) continue;
        const WindowShapes::Shape& shape = shapes.of(w.n);
        const size_t nk = shape.nk, m = shape.m;
        if (m > std::numeric_limits<uint32_t>::max())
            throw ValueError("window of " + std::to_string(w.n) + " bytes has too many tiles");
        if (none) continue;
        const uint64_t cap = shape.cap;
        const size_t base = tiles.first(w.seq) + w.start;
        if (sliced_) {
            // No cell passes where cap <= t; otherwise the window has cap full tiles (its length
            // and cap both come from the window's length) and maybe the tail tile.
            if (cap <= t_) continue;
            if (cap == nk && count_sliced(base, k, static_cast<uint32_t>(cap), m != nk ? base + w.n - k : kNoTail))
                continue;
        }
        window_spans_.resize(m);
        for (size_t j = 0; j < nk; ++j) window_spans_[j] = spans_[base + j * k];
        if (m != nk) window_spans_[nk] = spans_[base + w.n - k];
        const size_t matched_before = n_matched_;
        count_spans(window_spans_.data(), static_cast<uint32_t>(m), cap, window_spans_.data() + m, cells);
        if (sliced_)
            for (size_t j = matched_before; j < n_matched_; ++j) {
                const uint32_t bit = occurrences_[matched_[j]];  // a cell that passed can pass
                matched_bits_[bit >> 6] |= uint64_t{1} << (bit & 63);
            }
    }
    if (local) {
        // The matched list and match counts in index-wide terms, as the driver reads them.
        for (size_t j = 0; j < n_matched_; ++j) {
            const uint32_t g = group_cells_[matched_[j]];
            match_count_[g] = group_match_[matched_[j]];
            matched_[j] = g;
        }
    }
}

void HitCounter::clear_matches() {
    for (size_t j = 0; j < n_matched_; ++j) match_count_[matched_[j]] = 0;
    n_matched_ = 0;
}

}  // namespace tesko
