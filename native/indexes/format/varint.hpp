// Unsigned LEB128 of 32-bit values, 1 to 5 bytes. Readers never go past the end they are given.
#pragma once
#include <cstddef>
#include <cstdint>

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

}  // namespace tesko
