// Reading JSON text into a JsonValue, strictly and within bounds whatever the bytes. The grammar and
// the errors are those of Python's json.loads (CPython 3.11), so that a damaged file is refused with
// the message it always had: NaN, Infinity and -Infinity are accepted, a repeated key keeps its last
// value, and each error names the same position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/json_value.hpp"

namespace tesko {

struct JsonLimits {
    // Arrays and objects nested deeper than this are refused with JsonTooDeep.
    size_t max_depth = 900;
    // Integer literals with more digits are refused with JsonIntTooLong; 0 for no limit.
    size_t max_int_digits = 4300;
};

// The text is not JSON: `message` at code point `pos` (line and column from 1); what() reads
// "<message>: line L column C (char P)".
struct JsonSyntaxError : ValueError {
    JsonSyntaxError(std::string message_, uint64_t pos_, uint64_t line_, uint64_t column_);
    std::string message;
    uint64_t pos, line, column;
};

// Containers nested deeper than JsonLimits::max_depth; `array` tells which kind went too deep.
struct JsonTooDeep : RuntimeError {
    explicit JsonTooDeep(bool array_);
    bool array;
};

// An integer literal longer than JsonLimits::max_int_digits.
struct JsonIntTooLong : ValueError {
    JsonIntTooLong(std::string literal_, size_t digits_, size_t limit);
    std::string literal;
    size_t digits;
};

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool is_utf8(std::string_view text);

// Parses a whole document; `text` must be UTF-8 (is_utf8). Throws the errors above.
JsonValue parse_json(std::string_view text, const JsonLimits& limits = {});

}  // namespace tesko
