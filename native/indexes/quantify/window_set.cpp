/*
 * Keeps a group's distinct windows in an open-addressing table of (hash, window number) slots,
 * with each window stored once in windows_ as a reference into the caller's bytes. build clears
 * the table, remembers the sequences and calls add for every slice. add hashes the slice with the
 * supplied function, probes the table and compares bytes only when the hashes are equal. When the
 * table fills, resize rehashes every slot into spare_ through insert_clean and swaps it in.
 * ordered then reads the slots in table order, so the span passed to build must outlive every
 * later call.
 */
#include "indexes/quantify/window_set.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/errors.hpp"
#include "indexes/quantify/quantify.hpp"

namespace tesko {

void WindowSet::clear() {
    windows_.clear();
    ordered_.clear();
    // A slot whose window is 0 is empty, so zeroed slots make an empty table.
    table_.assign(kMinSize, Slot{0, 0});
    mask_ = kMinSize - 1;
    fill_ = used_ = 0;
}

void WindowSet::build(std::span<const SequenceBytes> seqs, int kmer_size, int32_t sliding_size) {
    clear();
    if (seqs.size() > std::numeric_limits<uint32_t>::max()) throw ValueError("too many sequences in one group");
    seqs_ = seqs.data();
    for (uint32_t s = 0; s < seqs.size(); ++s) {
        const int64_t len = static_cast<int64_t>(seqs[s].n);
        const int64_t L = window_length(sliding_size, len, kmer_size);
        for (int64_t i = 0; i <= len - L; ++i) {
            // seq[i : i + L]: the start is never negative; a negative stop counts from the end.
            const int64_t start = std::min(i, len);
            // For example, with len 2, kmer_size 3 and sliding_size 0, L is -1: at i = 0 the stop
            // of -1 becomes 1, giving [0, 1); at i = 3 the start is clamped to 2, giving an empty
            // slice.
            int64_t stop = i + L;
            if (stop < 0)
                stop = std::max<int64_t>(stop + len, 0);
            else if (stop > len)
                stop = len;
            add(s, static_cast<size_t>(start), static_cast<size_t>(stop > start ? stop - start : 0));
        }
    }
}

// The interpreter's set insertion: probe runs of up to ten slots, then jump by the perturbed
// recurrence; grow when fill reaches 3/5 of the table.
void WindowSet::add(uint32_t seq, size_t start, size_t n) {
    const uint8_t* p = seqs_[seq].data + start;
    const int64_t hash = hash_(p, n);
    const size_t mask = mask_;
    size_t i = static_cast<size_t>(hash) & mask;
    size_t perturb = static_cast<size_t>(hash);
    Slot* e;
    for (;;) {
        e = &table_[i];
        // A run of ten slots is probed only when all of them lie inside the table; otherwise slot
        // i alone is probed before the jump.
        size_t probes = (i + kLinearProbes <= mask) ? kLinearProbes : 0;
        do {
            if (e->window == 0) goto unused;
            if (e->hash == hash) {
                const Window& w = windows_[e->window - 1];
                if (w.n == n && std::memcmp(seqs_[w.seq].data + w.start, p, n) == 0) return;
            }
            ++e;
        } while (probes--);
        perturb >>= kPerturbShift;
        i = (i * 5 + 1 + perturb) & mask;
    }
unused:
    if (windows_.size() >= std::numeric_limits<uint32_t>::max()) throw ValueError("too many distinct windows in one group");
    windows_.push_back(Window{seq, start, n});
    e->hash = hash;
    e->window = static_cast<uint32_t>(windows_.size());
    ++fill_;
    ++used_;
    // With mask 7, the fifth new window makes 25 >= 21, and resize(20) picks 32 slots.
    if (fill_ * 5 < mask * 3) return;
    resize(used_ > 50000 ? used_ * 2 : used_ * 4);
}

// Needs no equality check, because entries already in the table are distinct.
void WindowSet::insert_clean(std::vector<Slot>& table, size_t mask, Slot slot) {
    size_t perturb = static_cast<size_t>(slot.hash);
    size_t i = static_cast<size_t>(slot.hash) & mask;
    for (;;) {
        Slot* e = &table[i];
        if (e->window == 0) {
            *e = slot;
            return;
        }
        if (i + kLinearProbes <= mask) {
            for (size_t j = 0; j < kLinearProbes; ++j) {
                ++e;
                if (e->window == 0) {
                    *e = slot;
                    return;
                }
            }
        }
        perturb >>= kPerturbShift;
        i = (i * 5 + 1 + perturb) & mask;
    }
}

void WindowSet::resize(size_t min_used) {
    size_t size = kMinSize;
    while (size <= min_used) size <<= 1;
    spare_.assign(size, Slot{0, 0});
    for (const Slot& s : table_)
        if (s.window != 0) insert_clean(spare_, size - 1, s);
    table_.swap(spare_);
    mask_ = size - 1;
    // A rebuilt table holds only live entries, so fill equals used.
    fill_ = used_;
}

const std::vector<WindowSet::Window>& WindowSet::ordered() {
    ordered_.clear();
    ordered_.reserve(used_);
    for (const Slot& s : table_)
        if (s.window != 0) ordered_.push_back(windows_[s.window - 1]);
    return ordered_;
}

}  // namespace tesko
