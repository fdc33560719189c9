/*
 * Advises the kernel to back the 2 MiB-aligned interior of a large block with huge pages. Blocks
 * smaller than two huge pages get no advice.
 */
#include "common/raw_vector.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tesko {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    if (bytes < 2 * kHuge) return;
    // The start rounds up and the end rounds down to 2 MiB, so only whole huge pages inside the
    // block are advised.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tesko
