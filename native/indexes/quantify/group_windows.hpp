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
        begin(seqs, kmer_size, sliding_size);
        for (uint32_t s = 0; s < seqs.size(); ++s) {
            if (!seqs[s].checked) continue;
            for_each_slice(seqs[s].n, kmer_size, sliding_size, [&](size_t start, size_t n) { check(s, start, n); });
        }
        for (uint32_t s = 0; s < seqs.size(); ++s) add_sequence(s);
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
    // Adds the windows of at least k bytes of sequence s. They all have one length, so a rolling
    // hash gives each in constant time; equal hashes are confirmed byte by byte.
    void add_sequence(uint32_t s);

    std::span<const SequenceBytes> seqs_;
    int k_ = 0;
    int32_t sliding_ = 0;
    std::vector<Window> windows_;
    std::vector<uint64_t> hashes_;  // per window
    std::vector<uint32_t> table_;   // window index + 1, 0 = free
    size_t mask_ = 0;
};

}  // namespace tesko
