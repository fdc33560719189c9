/*
 * Deduplicates a group's windows with an open-addressing table of window indices keyed by a mixed
 * rolling polynomial hash. begin resets state and sizes the table from an upper bound on the
 * window count; add_sequence then walks one sequence's windows, appending unseen ones to windows_
 * and their keys to hashes_.
 */
#include "indexes/quantify/group_windows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/errors.hpp"

namespace tesko {

namespace {

constexpr uint64_t kBase = 0x100000001B3ull;  // odd: powers never vanish modulo 2^64

// Spreads the bits of a polynomial hash (whose low bits depend on few bytes) over the word.
inline uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

// Length of the windows of at least k bytes of a sequence of len bytes, or 0 when it has none.
inline size_t counted_length(size_t len, int k, int32_t sliding) {
    // len 100, k 31: L = 69 and 32 windows; sliding 50: L = 50 and 51 windows; sliding 120 exceeds
    // len: none.
    const int64_t L = sliding > 0 ? sliding : static_cast<int64_t>(len) - k;
    if (L < k || static_cast<uint64_t>(L) > len) return 0;
    return static_cast<size_t>(L);
}

}  // namespace

void GroupWindows::begin(std::span<const SequenceBytes> seqs, int kmer_size, int32_t sliding_size) {
    if (seqs.size() >= std::numeric_limits<uint32_t>::max()) throw ValueError("too many sequences in one group");
    seqs_ = seqs;
    k_ = kmer_size;
    sliding_ = sliding_size;
    windows_.clear();
    hashes_.clear();
    size_t most = 0;  // windows before deduplication
    for (const SequenceBytes& s : seqs) {
        const size_t L = counted_length(s.n, k_, sliding_);
        if (L != 0) most += s.n - L + 1;
    }
    // At least twice the window bound and a power of two, so the table stays at most half full,
    // every probe reaches a free slot, and mask_ replaces a modulo.
    const size_t size = std::bit_ceil(std::max<size_t>(2 * most, 16));
    table_.assign(size, 0);
    mask_ = size - 1;
}

void GroupWindows::add_sequence(uint32_t s) {
    const SequenceBytes& seq = seqs_[s];
    const size_t L = counted_length(seq.n, k_, sliding_);
    if (L == 0) return;
    const uint8_t* p = seq.data;
    uint64_t top = 1;  // kBase^(L - 1)
    for (size_t j = 1; j < L; ++j) top *= kBase;
    uint64_t h = 0;
    for (size_t j = 0; j < L; ++j) h = h * kBase + p[j];
    // The salt puts a text window and a bytes window with equal bytes on different keys; the
    // comparison below still checks the flag.
    const uint64_t salt = seq.text ? 0x9E3779B97F4A7C15ull : 0;
    for (size_t i = 0;; ++i) {
        const uint64_t key = mix(h ^ salt);
        size_t slot = static_cast<size_t>(key) & mask_;
        for (;;) {
            const uint32_t e = table_[slot];
            if (e == 0) {
                if (windows_.size() >= std::numeric_limits<uint32_t>::max())
                    throw ValueError("too many distinct windows in one group");
                windows_.push_back(Window{s, i, L});
                hashes_.push_back(key);
                // Slots store index + 1 so that 0 can mean free, which is why the window count is
                // kept within uint32_t.
                table_[slot] = static_cast<uint32_t>(windows_.size());
                break;
            }
            const Window& w = windows_[e - 1];
            if (hashes_[e - 1] == key && w.n == L && seqs_[w.seq].text == seq.text &&
                std::memcmp(seqs_[w.seq].data + w.start, p + i, L) == 0)
                break;  // seen before
            slot = (slot + 1) & mask_;
        }
        if (i + L == seq.n) break;
        // Slides one byte: removes p[i] scaled by kBase^(L-1), shifts, and adds p[i + L]; the wrap
        // modulo 2^64 matches that of the initial hash.
        h = (h - p[i] * top) * kBase + p[i + L];
    }
}

}  // namespace tesko
