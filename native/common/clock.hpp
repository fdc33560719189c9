// Wall clock (builders, like time.time()) and a monotonic high-resolution counter (queries).
#pragma once
#include <chrono>

namespace tesko {

inline double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double perf_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace tesko
