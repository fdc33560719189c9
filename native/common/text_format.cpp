/*
 * Formats numbers for log text: unsigned integers with comma thousands groups, and doubles with a
 * fixed number of decimals.
 */
#include "common/text_format.hpp"

#include <cstdio>

namespace tesko {

std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose count of remaining digits is a multiple of three,
        // so 1234567 gives 1,234,567.
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace tesko
