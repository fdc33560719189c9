// Compact cell numbering applied while cell lists are decoded: each stored cell identifier becomes
// its index in order of first appearance, so that a CSR answer needs no second pass over its cells.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/raw_vector.hpp"

namespace tesko {

class CompactCells {
public:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

    // Starts a numbering of up to `refs` references. Identifiers below max(4 x refs, 65,536) get a
    // directly indexed slot (the table is kept between numberings and only grows); larger ones go
    // to a hash table, which numbers them the same.
    void begin(uint64_t refs) {
        reset();
        limit_ = std::min<uint64_t>(std::max<uint64_t>(4 * refs, kMinDirect), uint64_t{1} << 32);
    }

    // The compact index of `cell`, given at its first appearance.
    [[gnu::always_inline]] uint32_t operator()(uint32_t cell) {
        if (cell < size_) [[likely]] {
            const uint32_t k = data_[cell];
            if (k != kEmpty) [[likely]]
                return k;
            data_[cell] = static_cast<uint32_t>(originals_.size());
            originals_.push_back(cell);
            return data_[cell];
        }
        return wide(cell);
    }

    // Ends the numbering: `originals` receives compact index -> identifier (its buffer swapped in
    // for the next numbering) and the table is emptied again.
    void finish(std::vector<uint32_t>& originals) {
        clear_slots();
        originals.clear();
        originals.swap(originals_);
    }

    // Empties the table after a numbering that did not finish (a corrupt list raised midway).
    void reset() {
        clear_slots();
        originals_.clear();
    }

    uint64_t bytes() const {
        return table_.capacity() * 4 + originals_.capacity() * 4 + (hash_ids_.capacity() + hash_compact_.capacity()) * 4;
    }

private:
    static constexpr uint64_t kMinDirect = 65536;

    void clear_slots() {
        for (const uint32_t id : originals_)
            if (id < size_) data_[id] = kEmpty;
        hash_ids_.clear();
        hash_compact_.clear();
        hash_used_ = 0;
    }

    // An identifier beyond the direct table: the table grows up to the limit, past it the hash table.
    uint32_t wide(uint32_t cell) {
        if (cell < limit_) {
            const uint64_t grown = std::min<uint64_t>(limit_, std::max<uint64_t>(2 * size_, uint64_t{cell} + 1));
            table_.resize(grown);
            std::fill(table_.begin() + static_cast<std::ptrdiff_t>(size_), table_.end(), kEmpty);
            data_ = table_.data();
            size_ = grown;
            return (*this)(cell);
        }
        if (2 * (hash_used_ + 1) > hash_compact_.size()) grow_hash();
        const uint64_t mask = hash_compact_.size() - 1;
        for (uint64_t h = slot_of(cell, mask);; h = (h + 1) & mask) {
            if (hash_compact_[h] == kEmpty) {
                hash_ids_[h] = cell;
                hash_compact_[h] = static_cast<uint32_t>(originals_.size());
                ++hash_used_;
                originals_.push_back(cell);
                return hash_compact_[h];
            }
            if (hash_ids_[h] == cell) return hash_compact_[h];
        }
    }

    static uint64_t slot_of(uint32_t cell, uint64_t mask) { return static_cast<uint32_t>(cell * 0x9E3779B1u) & mask; }

    void grow_hash() {
        std::vector<uint32_t> ids(std::max<uint64_t>(64, 2 * hash_compact_.size())), compact(ids.size(), kEmpty);
        const uint64_t mask = ids.size() - 1;
        for (uint64_t i = 0; i < hash_compact_.size(); ++i) {
            if (hash_compact_[i] == kEmpty) continue;
            uint64_t h = slot_of(hash_ids_[i], mask);
            while (compact[h] != kEmpty) h = (h + 1) & mask;
            ids[h] = hash_ids_[i];
            compact[h] = hash_compact_[i];
        }
        hash_ids_.swap(ids);
        hash_compact_.swap(compact);
    }

    RawVector<uint32_t> table_;  // identifier -> compact index, kEmpty where unseen
    uint32_t* data_ = nullptr;
    uint64_t size_ = 0, limit_ = kMinDirect;
    std::vector<uint32_t> originals_;
    std::vector<uint32_t> hash_ids_, hash_compact_;
    uint64_t hash_used_ = 0;
};

}  // namespace tesko
