#include "indexes/quantify/group_windows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/errors.hpp"

namespace tesko {

void GroupWindows::begin(std::span<const SequenceBytes> seqs, int kmer_size, int32_t sliding_size) {
    if (seqs.size() >= std::numeric_limits<uint32_t>::max()) throw ValueError("too many sequences in one group");
    seqs_ = seqs;
    k_ = kmer_size;
    sliding_ = sliding_size;
    windows_.clear();
    hashes_.clear();
    size_t most = 0;  // windows before deduplication
    for (const SequenceBytes& s : seqs) {
        const size_t L = counted_length(s.n);
        if (L != 0) most += s.n - L + 1;
    }
    const size_t size = std::bit_ceil(std::max<size_t>(2 * most, 16));
    table_.assign(size, 0);
    mask_ = size - 1;
}

void GroupWindows::insert(uint32_t s, size_t start, size_t L, uint64_t key) {
    const SequenceBytes& seq = seqs_[s];
    size_t slot = static_cast<size_t>(key) & mask_;
    for (;;) {
        const uint32_t e = table_[slot];
        if (e == 0) {
            if (windows_.size() >= std::numeric_limits<uint32_t>::max())
                throw ValueError("too many distinct windows in one group");
            windows_.push_back(Window{s, start, L});
            hashes_.push_back(key);
            table_[slot] = static_cast<uint32_t>(windows_.size());
            return;
        }
        const Window& w = windows_[e - 1];
        if (hashes_[e - 1] == key && w.n == L && seqs_[w.seq].text == seq.text &&
            std::memcmp(seqs_[w.seq].data + w.start, seq.data + start, L) == 0)
            return;  // seen before
        slot = (slot + 1) & mask_;
    }
}

}  // namespace tesko
