// The distinct windows of a sequence group, in order of first appearance.
//
// A window is the slice [i : i + L] of a sequence (L = sliding_size when positive, else
// len - kmer_size; Python's slice rules) for every start i from 0 to len - L. Identical windows are
// counted once, and they are visited by sequence, then by start, so the same group always gives
// the same windows in the same order. Windows are kept as (sequence, start, length) references
// into the caller's bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tesko {

// One sequence of a group as bytes. A text window never equals a bytes window (as a str never
// equals a bytes object), so `text` takes part in the comparison. A `checked` sequence has windows
// that may not be readable as bytes (text with non-ASCII characters, other sequence types): its
// source decides window by window (GroupSource::check_window).
struct SequenceBytes {
    const uint8_t* data = nullptr;
    size_t n = 0;
    bool text = true;
    bool checked = false;
};

class GroupWindows {
public:
    struct Window {
        uint32_t seq;  // index of the sequence in the group
        size_t start;  // first byte in the sequence
        size_t n;      // length in bytes
    };

    // Collects the distinct windows of at least kmer_size bytes (shorter ones are never counted).
    // `check(seq, start, n)` is called for every window of a checked sequence, shorter ones
    // included, and may throw. ValueError for a group of 2^32 sequences or more.
    template <class Check>
    void build(std::span<const SequenceBytes> seqs, int kmer_size, int32_t sliding_size, Check&& check) {
        build(seqs, kmer_size, sliding_size, check, [](uint32_t, size_t) { return true; });
    }

    // The same, restricted to the windows for which `keep(seq, start)` holds. `keep` must depend
    // on the window's bytes (and text flag) only, so that equal windows are all kept or all left
    // out: the kept windows are then exactly the distinct windows that pass, in the same order.
    template <class Check, class Keep>
    void build(std::span<const SequenceBytes> seqs, int kmer_size, int32_t sliding_size, Check&& check,
               Keep&& keep) {
        begin(seqs, kmer_size, sliding_size);
        for (uint32_t s = 0; s < seqs.size(); ++s) {
            if (!seqs[s].checked) continue;
            for_each_slice(seqs[s].n, kmer_size, sliding_size, [&](size_t start, size_t n) { check(s, start, n); });
        }
        for (uint32_t s = 0; s < seqs.size(); ++s) add_sequence(s, keep);
    }

    const std::vector<Window>& windows() const { return windows_; }

    // Every slice [start, start + n) of a sequence of len items, in start order, by Python's rules.
    template <class F>
    static void for_each_slice(size_t len_, int kmer_size, int32_t sliding_size, F&& f) {
        const int64_t len = static_cast<int64_t>(len_);
        const int64_t L = sliding_size > 0 ? sliding_size : len - kmer_size;
        for (int64_t i = 0; i <= len - L; ++i) {
            // The start is never negative; a negative stop counts from the end.
            const int64_t start = i < len ? i : len;
            int64_t stop = i + L;
            if (stop < 0)
                stop = stop + len > 0 ? stop + len : 0;
            else if (stop > len)
                stop = len;
            f(static_cast<size_t>(start), static_cast<size_t>(stop > start ? stop - start : 0));
        }
    }

private:
    void begin(std::span<const SequenceBytes> seqs, int kmer_size, int32_t sliding_size);
    // Length of the windows of at least k bytes of a sequence of len bytes, or 0 when it has none.
    size_t counted_length(size_t len) const {
        const int64_t L = sliding_ > 0 ? sliding_ : static_cast<int64_t>(len) - k_;
        if (L < k_ || static_cast<uint64_t>(L) > len) return 0;
        return static_cast<size_t>(L);
    }
    // Adds the kept windows of at least k bytes of sequence s. They all have one length, so a
    // rolling hash gives each in constant time; equal hashes are confirmed byte by byte.
    template <class Keep>
    void add_sequence(uint32_t s, Keep& keep) {
        const SequenceBytes& seq = seqs_[s];
        const size_t L = counted_length(seq.n);
        if (L == 0) return;
        const uint8_t* p = seq.data;
        uint64_t top = 1;  // kBase^(L - 1)
        for (size_t j = 1; j < L; ++j) top *= kBase;
        uint64_t h = 0;
        for (size_t j = 0; j < L; ++j) h = h * kBase + p[j];
        const uint64_t salt = seq.text ? 0x9E3779B97F4A7C15ull : 0;
        for (size_t i = 0;; ++i) {
            if (keep(s, i)) insert(s, i, L, mix(h ^ salt));
            if (i + L == seq.n) break;
            h = (h - p[i] * top) * kBase + p[i + L];
        }
    }
    // Adds window [start, start + L) of sequence s unless an equal window is known.
    void insert(uint32_t s, size_t start, size_t L, uint64_t key);

    static constexpr uint64_t kBase = 0x100000001B3ull;  // odd: powers never vanish modulo 2^64
    // Spreads the bits of a polynomial hash (whose low bits depend on few bytes) over the word.
    static uint64_t mix(uint64_t h) {
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    std::span<const SequenceBytes> seqs_;
    int k_ = 0;
    int32_t sliding_ = 0;
    std::vector<Window> windows_;
    std::vector<uint64_t> hashes_;  // per window
    std::vector<uint32_t> table_;   // window index + 1, 0 = free
    size_t mask_ = 0;
};

}  // namespace tesko
