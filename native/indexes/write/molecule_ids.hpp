// Molecule identifiers for ingestion with UMIs: one 32-bit id per distinct (cell, UMI) pair, in order
// of first appearance, with what counting needs later (the molecule's cell, UMI, reads, k-mers).
// The index then stores (k-mer, molecule id) pairs where a cell index stores (k-mer, cell).
#pragma once
#include <cstdint>
#include <vector>

#include "common/errors.hpp"
#include "common/ordered_map.hpp"
#include "common/raw_vector.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

// UMI codes are packed two bits a base into 32 bits beside the cell in one 64-bit key.
inline constexpr int kMaxUmiLength = 16;

// An open-addressing table (linear probing, at most half full) whose slot holds the key, the id
// and the counts: reads of one molecule come in any order, so every lookup is a random access
// into millions of slots, and one slot is one cache miss. prefetch() lets a caller start the
// misses of a batch of reads before it looks them up.
class MoleculeIds {
public:
    MoleculeIds() { resize(uint64_t{1} << 16); }

    static uint64_t key_of(uint32_t cell, uint32_t umi) { return (uint64_t{cell} << 32) | umi; }

    void prefetch(uint64_t key) const { __builtin_prefetch(&slots_[CodeHash{}(key) & mask_]); }

    // The id of the key's (cell, UMI), added on first sight; the read and its k-mers are counted
    // to it. Amortised allocation only: the table doubles when half full.
    uint32_t add_read(uint64_t key, uint64_t n_kmers) {
        for (uint64_t i = CodeHash{}(key) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id == kEmpty) {
                if (size_ >= kNoCell) throw ValueError("more than 4,294,967,294 molecules: molecule ids are 32-bit");
                const uint32_t id = static_cast<uint32_t>(size_++);
                s = Slot{key, id, 1, n_kmers};
                if (2 * size_ > slots_.size()) resize(2 * slots_.size());
                return id;
            }
            if (s.key == key) {
                if (s.reads != UINT32_MAX) ++s.reads;
                s.kmers += n_kmers;
                return s.id;
            }
        }
    }

    uint64_t size() const { return size_; }

    // The table's columns by id (reads and k-mers saturate at 2^32 - 1).
    struct Columns {
        std::vector<uint32_t> cells, umis, reads, kmers;
    };
    Columns columns() const {
        Columns c;
        for (auto* v : {&c.cells, &c.umis, &c.reads, &c.kmers}) v->resize(size_);
        for (const Slot& s : slots_) {
            if (s.id == kEmpty) continue;
            c.cells[s.id] = static_cast<uint32_t>(s.key >> 32);
            c.umis[s.id] = static_cast<uint32_t>(s.key);
            c.reads[s.id] = s.reads;
            c.kmers[s.id] = s.kmers > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.kmers);
        }
        return c;
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;  // ids stop below it
    struct Slot {
        uint64_t key;
        uint32_t id, reads;
        uint64_t kmers;
    };

    void resize(uint64_t capacity) {
        RawVector<Slot> old = std::move(slots_);
        slots_ = RawVector<Slot>(capacity);
        for (Slot& s : slots_) s.id = kEmpty;
        mask_ = capacity - 1;
        for (const Slot& s : old) {
            if (s.id == kEmpty) continue;
            uint64_t i = CodeHash{}(s.key) & mask_;
            while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    RawVector<Slot> slots_;
    uint64_t mask_ = 0, size_ = 0;
};

}  // namespace tesko
