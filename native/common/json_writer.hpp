// Writing a JsonValue as Python's json.dumps(value, indent=N) lays it out, byte for byte: one item
// per line, "," and ": " as separators, "[]" and "{}" when empty, keys in their order, and every
// character outside printable ASCII escaped (\uXXXX, lower-case hex, pairs beyond U+FFFF).
#pragma once
#include <string>

#include "common/json_value.hpp"

namespace tesko {

// The text of `value` as it appears nested `level` containers deep (its inner lines are indented
// for that depth; the first line is not).
std::string json_text(const JsonValue& value, int indent = 2, int level = 0);

// A JSON string literal of UTF-8 text (quotes included), escaped as above.
std::string json_string_literal(const std::string& utf8);

}  // namespace tesko
