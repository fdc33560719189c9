// Decoders of suffix blocks and data blocks. None allocates; all stay within the bytes and the
// output capacity they are given, whatever the bytes say.
#pragma once
#include <cstddef>
#include <cstdint>

#include "indexes/format/varint.hpp"

namespace tesko {

// Decodes the suffix block at `block` (`avail` bytes readable from there): suffixes, the start of
// each k-mer's cells in the decoded cell array, and counts. Returns n; 0 for n = 0; -n when
// capacity < n (nothing written). Throws ValueError when the block runs past `avail`.
int64_t decompress_suffix_block(const uint8_t* block, uint64_t avail, uint32_t* suffixes, uint64_t* cell_offsets,
                                uint32_t* counts, uint32_t capacity);

// Decodes the cell lists of a data block of `len` bytes for n k-mers with the given counts.
// Returns the number of cells written (stops at the block end, at a broken varint and at capacity).
// *broken (when given) is set when a varint breaks the varint rule.
uint64_t decode_data_block(const uint8_t* block, int64_t len, const uint32_t* counts, uint32_t n, uint32_t* out,
                           uint64_t capacity, bool* broken = nullptr);

// Decodes one cell list of `count` cells from `avail` bytes. Returns the number of cells written.
uint32_t decode_cell_list(const uint8_t* p, int64_t avail, uint32_t count, uint32_t* out);

// Lists of up to this many cells are skipped byte by byte, longer ones a word at a time: each
// path where it is the faster.
constexpr uint32_t kShortCellList = 8;

// Byte length of one cell list with `count` cells starting at p, within `avail` bytes
// (0 for count 0 or fewer than 4 bytes, as the lookups skip it). A varint that breaks the varint
// rule (varint.hpp) sets *broken and the whole length is returned. Inline: the lookups walk from
// list to list with it.
inline uint64_t cell_list_bytes(const uint8_t* p, uint64_t avail, uint32_t count, bool* broken = nullptr) {
    if (count == 0 || avail < 4) return 0;
    if (count == 1) return 4;
    const uint64_t end = count <= kShortCellList ? skip_varints(p, 4, avail, count - 1)
                                                  : skip_varints_fast(p, 4, avail, count - 1);
    if (end != kBrokenVarint) return end;
    if (broken) *broken = true;
    return avail;
}

}  // namespace tesko
