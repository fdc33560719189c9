// Number formatting for log lines: "," thousands separators and fixed decimals.
#pragma once
#include <cstdint>
#include <string>

namespace tesko {

std::string grouped(uint64_t value);
std::string grouped_signed(int64_t value);
std::string fixed(double value, int decimals);

}  // namespace tesko
