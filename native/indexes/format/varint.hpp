// Unsigned LEB128 of 32-bit values, 1 to 5 bytes. Readers never go past the end they are given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tesko {

constexpr size_t kMaxVarintBytes = 5;

// Varint length by the index of the highest set bit (0..31).
inline constexpr uint8_t kVarintLength[32] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                              3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5};

// Writes v at p; returns the number of bytes written (1..5).
inline size_t write_varint(uint8_t* p, uint32_t v) {
    size_t n = 0;
    while (v >= 0x80) {
        p[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    p[n++] = static_cast<uint8_t>(v);
    return n;
}

// Same encoding without a loop, for hot writers: always stores 8 bytes at p (the varint, then
// bytes the next write overwrites), so p must have 8 writable bytes. Returns the end of the varint.
inline uint8_t* put_varint_wide(uint8_t* p, uint32_t v) {
    const uint64_t x = v;
    uint64_t w = (x & 0x7F) | ((x & 0x3F80) << 1) | ((x & 0x1FC000) << 2) | ((x & 0xFE00000) << 3) |
                 ((x & 0xF0000000) << 4);
    const unsigned len = kVarintLength[31 - __builtin_clz(v | 1)];
    w |= 0x8080808080ull & ((uint64_t{1} << (8 * (len - 1))) - 1);  // continuation bits
    __builtin_memcpy(p, &w, 8);  // little-endian, like every number in the index
    return p + len;
}

// Every reader applies one rule: a varint ends within 5 bytes and its value fits 32 bits, so the
// fifth byte, when there is one, is at most 0x0F. Anything else is corruption (false below).

// Reads one varint at p without a bound: only for callers that know 5 bytes remain. False (p
// unchanged) when the varint breaks the rule.
inline bool read_varint_unchecked(const uint8_t*& p, uint32_t& out) {
    uint32_t b = p[0];
    uint32_t v = b & 0x7F;
    if (b < 0x80) { p += 1; out = v; return true; }
    b = p[1]; v |= (b & 0x7F) << 7;
    if (b < 0x80) { p += 2; out = v; return true; }
    b = p[2]; v |= (b & 0x7F) << 14;
    if (b < 0x80) { p += 3; out = v; return true; }
    b = p[3]; v |= (b & 0x7F) << 21;
    if (b < 0x80) { p += 4; out = v; return true; }
    b = p[4];
    if (b > 0x0F) return false;
    out = v | (b << 28);
    p += 5;
    return true;
}

// Reads one varint at p without passing end. False (p unchanged) when the varint is cut off by
// end or breaks the rule; varint_broken tells the two apart.
inline bool read_varint(const uint8_t*& p, const uint8_t* end, uint32_t& out) {
    if (end - p >= static_cast<ptrdiff_t>(kMaxVarintBytes)) return read_varint_unchecked(p, out);
    const uint8_t* q = p;
    uint32_t v = 0;
    for (int shift = 0; shift < 28 && q < end; shift += 7) {
        const uint32_t b = *q++;
        v |= (b & 0x7F) << shift;
        if (b < 0x80) {
            p = q;
            out = v;
            return true;
        }
    }
    // Four continuation bytes and fewer than five bytes before end: cut off.
    return false;
}

// True when the bytes at p (avail of them) start a varint that breaks the rule rather than one
// cut off by the end.
inline bool varint_broken(const uint8_t* p, uint64_t avail) {
    if (avail < kMaxVarintBytes) return false;
    return p[0] >= 0x80 && p[1] >= 0x80 && p[2] >= 0x80 && p[3] >= 0x80 && p[4] > 0x0F;
}

inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;  // the format is little-endian, as is every supported host
}

inline void store_u32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

// Batch paths of the readers: many varints at once.

// Decodes `count` varints at p into out, never passing end; false when they run past it or break
// the varint rule. Without bound checks when the longest possible encoding fits.
inline bool read_varints(const uint8_t*& p, const uint8_t* end, uint32_t* out, uint64_t count) {
    if (static_cast<uint64_t>(end - p) >= kMaxVarintBytes * count) {
        bool ok = true;
        for (uint64_t m = 0; m < count; ++m) ok &= read_varint_unchecked(p, out[m]);
        return ok;
    }
    for (uint64_t m = 0; m < count; ++m)
        if (!read_varint(p, end, out[m])) return false;
    return true;
}

constexpr uint64_t kBrokenVarint = ~uint64_t{0};

// Position after `count` varints starting at pos, never beyond len; kBrokenVarint when one breaks
// the varint rule. Byte by byte: for a few varints, where the word steps below cost more than they save.
inline uint64_t skip_varints(const uint8_t* buf, uint64_t pos, uint64_t len, uint64_t count) {
    uint32_t run = 0;  // continuation bytes of the varint being skipped
    while (count != 0 && pos < len) {
        const uint8_t b = buf[pos++];
        if (run == 4 && b > 0x0F) return kBrokenVarint;
        if (b < 0x80) {
            --count;
            run = 0;
        } else {
            ++run;
        }
    }
    return pos;
}

// Position after `count` varints starting at pos, never beyond len; kBrokenVarint when one breaks
// the varint rule (a fifth byte above 0x0F, which includes a sixth byte). Eight bytes at a time:
// the terminators (high bit clear) of a word are counted at once and the wanted one is located
// from the lowest set bits; the last bytes of the block go one by one.
inline uint64_t skip_varints_fast(const uint8_t* buf, uint64_t pos, uint64_t len, uint64_t count) {
    constexpr uint64_t kLow = 0x0101010101010101ULL;
    uint64_t prev = 0;  // continuation flags (bit 0 of each byte) of the previous word
    while (count != 0 && len - pos >= 8) {
        uint64_t w;
        std::memcpy(&w, buf + pos, 8);
        uint64_t term = ~w & 0x8080808080808080ULL;
        const uint64_t cont = (w >> 7) & kLow;
        // Bytes preceded by four continuation bytes are fifth bytes: they must be at most 0x0F.
        const uint64_t fifth = ((cont << 8) | (prev >> 56)) & ((cont << 16) | (prev >> 48)) &
                               ((cont << 24) | (prev >> 40)) & ((cont << 32) | (prev >> 32));
        const uint64_t high_nibble = ((((w >> 4) & 0x0F0F0F0F0F0F0F0FULL) + 0x0F0F0F0F0F0F0F0FULL) >> 4) & kLow;
        const uint64_t bad = fifth & high_nibble;
        // Byte sum of the terminator flags by a multiply: a portable build has no population
        // count instruction and would call a library routine.
        const uint64_t k = ((term >> 7) * kLow) >> 56;
        if (k < count) {
            if (bad) return kBrokenVarint;
            count -= k;
            pos += 8;
            prev = cont;
            continue;
        }
        for (uint64_t i = 1; i < count; ++i) term &= term - 1;
        const uint64_t last = static_cast<uint64_t>(__builtin_ctzll(term)) >> 3;  // byte of the wanted terminator
        if (bad & (last == 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * (last + 1))) - 1)) return kBrokenVarint;
        return pos + last + 1;
    }
    // Continuation bytes carried in from the last word.
    uint32_t run = 0;
    for (int b = 7; b >= 0 && ((prev >> (8 * b)) & 1); --b) ++run;
    while (count != 0 && pos < len) {
        const uint8_t b = buf[pos++];
        if (run >= 4 && b > 0x0F) return kBrokenVarint;
        if (b < 0x80) {
            --count;
            run = 0;
        } else {
            ++run;
        }
    }
    return pos;
}

}  // namespace tesko
