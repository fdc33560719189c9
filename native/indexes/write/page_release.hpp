// Giving the pages of a consumed array back to the system while the copy that replaces it grows, so
// that a pass from one array into another holds about one of them at a time.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tesko {

// Elements consumed between two releases: few calls, yet a small overlap of the two arrays.
constexpr uint64_t kReleaseEvery = uint64_t{1} << 20;

// Gives the whole pages of [begin, end) back to the system: they read as zeros afterwards.
inline void release_pages(const void* begin, const void* end) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace tesko
