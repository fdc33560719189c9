// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of index files. Computed with
// the SSE 4.2 instruction where the processor has it and with tables elsewhere; both give the
// same value. Zero runs and concatenations are folded in without touching their bytes, so a
// writer that leaves parts of a file sparse still knows the whole file's checksum.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tesko {

class Crc32c {
public:
    void update(const void* data, size_t size);
    // As if `size` zero bytes were passed to update().
    void update_zeros(uint64_t size);
    uint32_t value() const { return ~reg_; }

    // The checksum of A followed by B from the checksums of A and B and the length of B.
    static uint32_t combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);
    static uint32_t of(const void* data, size_t size) {
        Crc32c c;
        c.update(data, size);
        return c.value();
    }

private:
    uint32_t reg_ = ~uint32_t{0};
};

}  // namespace tesko
