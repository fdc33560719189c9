#include "common/checksum.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tesko {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// Slicing-by-8 tables: table[k][b] advances the register by byte b followed by k zero bytes.
struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    Tables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
            t[0][b] = c;
        }
        for (uint32_t b = 0; b < 256; ++b)
            for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

uint32_t update_tables(uint32_t reg, const uint8_t* p, size_t n) {
    const auto& t = tables().t;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        w ^= reg;
        reg = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
              t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    return reg;
}

// a * b modulo the polynomial (reflected bit order).
uint32_t mult_mod_p(uint32_t a, uint32_t b) {
    uint32_t m = uint32_t{1} << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
    }
    return p;
}

// x^(8 n) modulo the polynomial: the operator that appends n zero bytes to a register.
uint32_t x8n_mod_p(uint64_t n) {
    static const std::array<uint32_t, 64> powers = [] {
        std::array<uint32_t, 64> t{};
        uint32_t p = uint32_t{1} << 30;  // x^1
        t[0] = p;
        for (int k = 1; k < 64; ++k) t[k] = p = mult_mod_p(p, p);  // x^(2^k)
        return t;
    }();
    uint32_t p = uint32_t{1} << 31;  // x^0
    unsigned k = 3;                  // 8 n = n x 2^3
    while (n) {
        if (n & 1) p = mult_mod_p(powers[k & 63], p);
        n >>= 1;
        ++k;
    }
    return p;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint64_t crc_words(uint64_t r, const uint8_t* p, size_t n_words) {
    for (size_t i = 0; i < n_words; ++i) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        r = _mm_crc32_u64(r, w);
    }
    return r;
}

// Bytes per lane in the three-lane loop below, and the operator that shifts a register past one.
constexpr size_t kLaneBytes = 8192;

__attribute__((target("sse4.2"))) uint32_t update_sse42(uint32_t reg, const uint8_t* p, size_t n) {
    // The instruction's latency is three times its issue interval: three independent lanes keep it
    // busy, and the lanes' registers are joined by shifting (multiplying by x^(8 x lane bytes)).
    static const uint32_t shift_lane = x8n_mod_p(kLaneBytes);
    uint64_t r = reg;
    while (n >= 3 * kLaneBytes) {
        uint64_t a = r, b = 0, c = 0;
        for (size_t i = 0; i < kLaneBytes; i += 8) {
            uint64_t wa, wb, wc;
            std::memcpy(&wa, p + i, 8);
            std::memcpy(&wb, p + kLaneBytes + i, 8);
            std::memcpy(&wc, p + 2 * kLaneBytes + i, 8);
            a = _mm_crc32_u64(a, wa);
            b = _mm_crc32_u64(b, wb);
            c = _mm_crc32_u64(c, wc);
        }
        const uint32_t ab = mult_mod_p(shift_lane, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
        r = mult_mod_p(shift_lane, ab) ^ static_cast<uint32_t>(c);
        p += 3 * kLaneBytes;
        n -= 3 * kLaneBytes;
    }
    r = crc_words(r, p, n / 8);
    p += n & ~size_t{7};
    n &= 7;
    uint32_t r32 = static_cast<uint32_t>(r);
    while (n--) r32 = _mm_crc32_u8(r32, *p++);
    return r32;
}

bool has_sse42() {
    static const bool yes = __builtin_cpu_supports("sse4.2");
    return yes;
}
#endif

}  // namespace

void Crc32c::update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (has_sse42()) {
        reg_ = update_sse42(reg_, p, size);
        return;
    }
#endif
    reg_ = update_tables(reg_, p, size);
}

void Crc32c::update_zeros(uint64_t size) {
    if (size) reg_ = mult_mod_p(x8n_mod_p(size), reg_);
}

uint32_t Crc32c::combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b) {
    return mult_mod_p(x8n_mod_p(size_b), crc_a) ^ crc_b;
}

}  // namespace tesko
