/*
 * Decodes the blocks that flush_bucket writes. A suffix block holds a u32 count, a u32 first
 * suffix, varint suffix deltas and varint counts. A data block holds, for each k-mer, its first
 * cell as a u32 followed by varint gaps. A truncated or malformed suffix block raises
 * CorruptIndex, while the data decoders stop quietly and return how many cells they wrote.
 */
#include "indexes/format/bucket_codec.hpp"

#include <string>

#include "common/errors.hpp"
#include "indexes/format/index_format.hpp"
#include "indexes/format/varint.hpp"

namespace tesko {

namespace {

// varint_broken on the remaining bytes tells a malformed varint from plain truncation. Called with
// p equal to end, it always reports truncation.
[[noreturn]] void corrupt_suffix_block(const uint8_t* p, const uint8_t* end) {
    if (varint_broken(p, static_cast<uint64_t>(end - p)))
        throw CorruptIndex::of(kSuffixFile, -1, "a suffix block holds a varint longer than 5 bytes or past 32 bits");
    throw CorruptIndex::of(kSuffixFile, -1, "a suffix block runs past the end of suffixes.bin");
}
}  // namespace

int64_t decompress_suffix_block(const uint8_t* block, uint64_t avail, uint32_t* suffixes, uint64_t* cell_offsets,
                                uint32_t* counts, uint32_t capacity) {
    const uint8_t* end = block + avail;
    if (avail < 4) corrupt_suffix_block(end, end);
    const uint32_t n = load_u32(block);
    // Capacity is checked before anything is written, so a caller can retry with n slots.
    if (capacity < n) return -static_cast<int64_t>(n);
    if (n == 0) return 0;
    if (avail < 8) corrupt_suffix_block(end, end);
    const uint8_t* p = block + 8;
    uint32_t s = load_u32(block + 4);
    suffixes[0] = s;
    for (uint32_t i = 1; i < n; ++i) {
        uint32_t d;
        if (!read_varint(p, end, d)) corrupt_suffix_block(p, end);
        s += d;
        suffixes[i] = s;
    }
    uint32_t offset = 0;  // accumulated in 32 bits like the stored counts
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t c;
        if (!read_varint(p, end, c)) corrupt_suffix_block(p, end);
        counts[i] = c;
        cell_offsets[i] = offset;
        offset += c;
    }
    return n;
}

uint64_t decode_data_block(const uint8_t* block, int64_t len, const uint32_t* counts, uint32_t n, uint32_t* out,
                           uint64_t capacity, bool* broken) {
    // Returns 0 when even the first k-mer's cells would not fit.
    if (n == 0 || capacity < counts[0] || len <= 0) return 0;
    const uint8_t* p = block;
    const uint8_t* end = block + len;
    uint64_t w = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = counts[i];
        // A k-mer whose first cell does not have 4 bytes left writes nothing, and the loop moves
        // on.
        if (c != 0 && end - p >= 4) {
            uint32_t cell = load_u32(p);
            p += 4;
            out[w++] = cell;
            for (uint32_t k = 1; k < c && p < end; ++k) {
                uint32_t d;
                if (!read_varint(p, end, d)) {
                    if (broken && varint_broken(p, static_cast<uint64_t>(end - p))) *broken = true;
                    p = end;
                    break;
                }
                cell += d;
                out[w++] = cell;
            }
        }
        // Stops before a k-mer that would overflow out. With capacity 10, w 7 and a next count of
        // 4, the result is 7.
        if (i + 1 < n && w + counts[i + 1] > capacity) break;
    }
    return w;
}

uint32_t decode_cell_list(const uint8_t* p, int64_t avail, uint32_t count, uint32_t* out) {
    if (count == 0 || avail < 4) return 0;
    const uint8_t* end = p + avail;
    uint32_t cell = load_u32(p);
    p += 4;
    out[0] = cell;
    if (count == 1 || avail == 4) return 1;
    uint32_t w = 1;
    while (w < count && p < end) {
        uint32_t d;
        // An unreadable varint ends the list, and the cells decoded so far are returned.
        if (!read_varint(p, end, d)) break;
        cell += d;
        out[w++] = cell;
    }
    return w;
}

}  // namespace tesko
