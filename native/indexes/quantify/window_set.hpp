// The distinct windows of a group in the order in which a Python set of the same windows would
// yield them.
//
// quantify_where processes a group's windows in the iteration order of a Python set of the window
// strings, and that order is visible in its results (the order of first passes, and the match
// counts, which depend on whether a cell passed in an earlier window). Building that set costs a
// string object per window; this class reproduces the set's table instead: the same hash per window
// (supplied by the caller, who takes it from the interpreter), the same probing, growth and
// re-insertion, so that reading the table in slot order gives the set's order. Windows are kept as
// (sequence, start, length) references into the caller's bytes.
//
// The caller must check once per process that the reproduction matches the running interpreter
// (self-check against real sets) and fall back to a real set otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tesko {

struct SequenceBytes {
    const uint8_t* data;
    size_t n;
};

class WindowSet {
public:
    // Hash of a byte string, as the interpreter's str (ASCII) and bytes objects compute it.
    using HashFn = int64_t (*)(const uint8_t* data, size_t n);

    struct Window {
        uint32_t seq;   // index of the sequence
        size_t start;   // first byte in the sequence
        size_t n;       // length in bytes (0 for an empty slice)
    };

    explicit WindowSet(HashFn hash) : hash_(hash) {}

    // The windows of a group: for each sequence, L = sliding_size when positive, else
    // len - kmer_size, and the slices [i : i + L] (Python's slice rules) for i = 0 .. len - L,
    // each added to the set unless an equal window is in it already.
    void build(std::span<const SequenceBytes> seqs, int kmer_size, int32_t sliding_size);

    void clear();

    // The distinct windows in the set's iteration order (valid until the next add or clear).
    const std::vector<Window>& ordered();
    size_t size() const { return used_; }

private:
    struct Slot {
        int64_t hash;
        uint32_t window;  // index into windows_ + 1; 0 = empty
    };
    static constexpr size_t kMinSize = 8;
    static constexpr size_t kLinearProbes = 9;
    static constexpr unsigned kPerturbShift = 5;

    // Adds the window seqs_[seq][start, start + n) unless an equal one is present.
    void add(uint32_t seq, size_t start, size_t n);
    void resize(size_t min_used);
    static void insert_clean(std::vector<Slot>& table, size_t mask, Slot slot);

    HashFn hash_;
    std::vector<Window> windows_;  // insertion order
    std::vector<Slot> table_ = std::vector<Slot>(kMinSize, Slot{0, 0});
    std::vector<Slot> spare_;
    size_t mask_ = kMinSize - 1;
    size_t fill_ = 0, used_ = 0;
    const SequenceBytes* seqs_ = nullptr;
    std::vector<Window> ordered_;
};

}  // namespace tesko
