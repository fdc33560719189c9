/*
 * Parses JSON text into a JsonValue and reproduces the error messages and positions of Python's
 * json decoder. Parser walks the raw bytes: scan dispatches on the first byte of a value, and
 * parse_object and parse_array call scan again for each member, one nesting level deeper each
 * time. Strings are decoded to UTF-8. Numbers are kept as their literal text, tagged Int or Float,
 * and are never converted. Every failure passes through fail, which turns the byte offset into a
 * code-point position, a line and a column. is_utf8 is a separate, strict check of UTF-8 validity.
 */
#include "common/json_reader.hpp"

#include <algorithm>

namespace tesko {

JsonSyntaxError::JsonSyntaxError(std::string message_, uint64_t pos_, uint64_t line_, uint64_t column_)
    : ValueError(message_ + ": line " + std::to_string(line_) + " column " + std::to_string(column_) + " (char " +
                 std::to_string(pos_) + ")"),
      message(std::move(message_)), pos(pos_), line(line_), column(column_) {}

// The text matches Python's RecursionError message from the json decoder; `array` chooses the word
// "array" or "object".
JsonTooDeep::JsonTooDeep(bool array_)
    : RuntimeError(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                   (array_ ? "array" : "object") + " from a unicode string"),
      array(array_) {}

JsonIntTooLong::JsonIntTooLong(std::string literal_, size_t digits_, size_t limit)
    : ValueError("Exceeds the limit (" + std::to_string(limit) + " digits) for integer string conversion: value has " +
                 std::to_string(digits_) + " digits; use sys.set_int_max_str_digits() to increase the limit"),
      literal(std::move(literal_)), digits(digits_) {}

// Each lead byte narrows the range allowed for the second byte, which rejects overlong forms,
// UTF-16 surrogates and code points above U+10FFFF. For example, ED A0 80 encodes U+D800 and fails
// because hi is 0x9F. Lead bytes 80 to C1 and F5 to FF are rejected outright.
bool is_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;       // overlong
            else if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;       // overlong
            else if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is rejected before any byte past the end is
        // read.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

namespace {

// The C stack bounds the nesting whatever the caller allows: each level is two frames.
constexpr size_t kDepthCeiling = 4000;

// JSON whitespace is only these four bytes; a form feed or a non-breaking space is not skipped.
bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Code points up to U+10FFFF, surrogates included (3 bytes, as Python's "surrogatepass" writes them).
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Works on bytes; every character the grammar looks at is ASCII, and a multi-byte character is never
// one of them, so byte positions decide as code point positions would. Errors convert the position.
class Parser {
public:
    Parser(std::string_view text, const JsonLimits& limits)
        : s_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()),
          max_depth_(std::min(limits.max_depth, kDepthCeiling)), max_int_digits_(limits.max_int_digits) {}

    // A byte order mark is reported at position 0 instead of being skipped. Empty or
    // all-whitespace text fails with "Expecting value".
    JsonValue document() {
        if (n_ >= 3 && s_[0] == 0xEF && s_[1] == 0xBB && s_[2] == 0xBF)
            fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        size_t idx = skip_ws(0), next = 0;
        JsonValue v = scan(idx, next, 0);
        next = skip_ws(next);
        if (next != n_) fail("Extra data", next);
        return v;
    }

private:
    const uint8_t* s_;
    size_t n_;
    size_t max_depth_, max_int_digits_;

    size_t skip_ws(size_t idx) const {
        while (idx < n_ && is_ws(s_[idx])) ++idx;
        return idx;
    }

    bool matches(size_t idx, std::string_view word) const {
        if (n_ - idx < word.size()) return false;
        return std::equal(word.begin(), word.end(), s_ + idx);
    }

    [[noreturn]] void fail(const char* message, size_t byte_pos) const {
        uint64_t pos = 0, line = 1, line_start = 0;  // line_start: code point after the last newline
        for (size_t i = 0; i < byte_pos && i < n_; ++i) {
            if ((s_[i] & 0xC0) == 0x80) continue;
            ++pos;
            if (s_[i] == '\n') {
                ++line;
                line_start = pos;
            }
        }
        throw JsonSyntaxError(message, pos, line, pos - line_start + 1);
    }

    // Depth is checked before descending into an object or array, so containers nest at most
    // max_depth_ levels deep. A word that only partly matches, such as "nul", falls through to
    // match_number, which reports "Expecting value" at its start.
    JsonValue scan(size_t idx, size_t& next, size_t depth) {
        if (idx >= n_) fail("Expecting value", idx);
        switch (s_[idx]) {
            case '"':
                return JsonValue::string(scan_string(idx + 1, next));
            case '{':
                if (depth >= max_depth_) throw JsonTooDeep(false);
                return parse_object(idx + 1, next, depth + 1);
            case '[':
                if (depth >= max_depth_) throw JsonTooDeep(true);
                return parse_array(idx + 1, next, depth + 1);
            case 'n':
                if (matches(idx, "null")) {
                    next = idx + 4;
                    return JsonValue();
                }
                break;
            case 't':
                if (matches(idx, "true")) {
                    next = idx + 4;
                    return JsonValue::boolean(true);
                }
                break;
            case 'f':
                if (matches(idx, "false")) {
                    next = idx + 5;
                    return JsonValue::boolean(false);
                }
                break;
            case 'N':
                if (matches(idx, "NaN")) {
                    next = idx + 3;
                    return JsonValue::number(JsonValue::Kind::Float, "NaN");
                }
                break;
            case 'I':
                if (matches(idx, "Infinity")) {
                    next = idx + 8;
                    return JsonValue::number(JsonValue::Kind::Float, "Infinity");
                }
                break;
            case '-':
                if (matches(idx, "-Infinity")) {
                    next = idx + 9;
                    return JsonValue::number(JsonValue::Kind::Float, "-Infinity");
                }
                break;
            default:
                break;
        }
        return match_number(idx, next);
    }

    JsonValue match_number(size_t start, size_t& next) {
        size_t idx = start;
        // All bounds below compare against the last valid index. A '.' or an exponent therefore
        // needs a byte after it before it is looked at.
        const size_t end_idx = n_ - 1;  // n_ > start here
        if (s_[idx] == '-') {
            ++idx;
            if (idx > end_idx) fail("Expecting value", start);
        }
        // A leading zero ends the integer part, so "01" yields 0 and the caller then reports
        // "Extra data" at the 1.
        if (s_[idx] >= '1' && s_[idx] <= '9') {
            ++idx;
            while (idx <= end_idx && is_digit(s_[idx])) ++idx;
        } else if (s_[idx] == '0') {
            ++idx;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        // A '.' not followed by a digit is left unread, so "1." yields the integer 1 followed by
        // extra data.
        if (idx < end_idx && s_[idx] == '.' && is_digit(s_[idx + 1])) {
            is_float = true;
            idx += 2;
            while (idx <= end_idx && is_digit(s_[idx])) ++idx;
        }
        if (idx < end_idx && (s_[idx] == 'e' || s_[idx] == 'E')) {
            const size_t e_start = idx;
            ++idx;
            if (idx < end_idx && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
            while (idx <= end_idx && is_digit(s_[idx])) ++idx;
            // An exponent without digits, as in "1e" or "1e+", is rolled back to the 'e', and the
            // number ends before it.
            if (is_digit(s_[idx - 1])) is_float = true;
            else idx = e_start;
        }
        std::string literal(reinterpret_cast<const char*>(s_ + start), idx - start);
        if (!is_float && max_int_digits_ > 0) {
            // The minus sign does not count toward the limit. With a limit of 4, "-12345" has 5
            // digits and throws, while a limit of 0 turns the check off.
            const size_t digits = literal.size() - (literal[0] == '-' ? 1 : 0);
            if (digits > max_int_digits_) throw JsonIntTooLong(std::move(literal), digits, max_int_digits_);
        }
        next = idx;
        return JsonValue::number(is_float ? JsonValue::Kind::Float : JsonValue::Kind::Int, std::move(literal));
    }

    // `end` is just past the opening quote; `next_end` is set just past the closing one.
    std::string scan_string(size_t end, size_t& next_end) {
        // Errors about an unterminated string point at the opening quote.
        const size_t begin = end - 1;
        std::string out;
        while (true) {
            size_t next = end;
            uint8_t c = 0;
            for (; next < n_; ++next) {
                c = s_[next];
                if (c == '"' || c == '\\') break;
                if (c <= 0x1f) fail("Invalid control character at", next);
            }
            if (next == n_) fail("Unterminated string starting at", begin);
            // Each run of bytes without escapes is copied in a single append, and a multi-byte
            // character passes through unchanged.
            out.append(reinterpret_cast<const char*>(s_ + end), next - end);
            ++next;
            if (c == '"') {
                next_end = next;
                return out;
            }
            if (next == n_) fail("Unterminated string starting at", begin);
            c = s_[next];
            if (c != 'u') {
                end = next + 1;
                char e;
                switch (c) {
                    case '"': e = '"'; break;
                    case '\\': e = '\\'; break;
                    case '/': e = '/'; break;
                    case 'b': e = '\b'; break;
                    case 'f': e = '\f'; break;
                    case 'n': e = '\n'; break;
                    case 'r': e = '\r'; break;
                    case 't': e = '\t'; break;
                    // end - 2 is the position of the backslash.
                    default: fail("Invalid \\escape", end - 2);
                }
                out += e;
                continue;
            }
            ++next;
            end = next + 4;
            // This requires at least one byte after the four hex digits, since a closing quote
            // must follow in any case. end - 5 is the backslash of the escape.
            if (end >= n_) fail("Invalid \\uXXXX escape", next - 1);
            uint32_t cp = 0;
            for (; next < end; ++next) {
                const int d = hex_value(s_[next]);
                if (d < 0) fail("Invalid \\uXXXX escape", end - 5);
                cp = (cp << 4) | static_cast<uint32_t>(d);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF && end + 6 < n_ && s_[next] == '\\' && s_[next + 1] == 'u') {
                next += 2;
                end += 6;
                uint32_t c2 = 0;
                for (; next < end; ++next) {
                    const int d = hex_value(s_[next]);
                    if (d < 0) fail("Invalid \\uXXXX escape", end - 5);
                    c2 = (c2 << 4) | static_cast<uint32_t>(d);
                }
                if (c2 >= 0xDC00 && c2 <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (c2 - 0xDC00);
                else end -= 6;  // not a pair: the second escape is read on its own
            }
            append_utf8(out, cp);
        }
    }

    JsonValue parse_object(size_t idx, size_t& next_out, size_t depth) {
        JsonValue obj = JsonValue::object();
        idx = skip_ws(idx);
        // "{}" skips the loop. Otherwise `idx` stops on the closing brace, and `next_out` points
        // one byte past it.
        if (idx >= n_ || s_[idx] != '}') {
            while (true) {
                // This test also rejects a trailing comma, as in {"a": 1,}, with Python's message.
                if (idx >= n_ || s_[idx] != '"') fail("Expecting property name enclosed in double quotes", idx);
                size_t next = 0;
                std::string key = scan_string(idx + 1, next);
                idx = skip_ws(next);
                if (idx >= n_ || s_[idx] != ':') fail("Expecting ':' delimiter", idx);
                idx = skip_ws(idx + 1);
                // `depth` is passed through unchanged, because scan checks and raises the level
                // when a nested container opens.
                JsonValue v = scan(idx, next, depth);
                obj.set(std::move(key), std::move(v));
                idx = skip_ws(next);
                if (idx < n_ && s_[idx] == '}') break;
                if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
                idx = skip_ws(idx + 1);
            }
        }
        next_out = idx + 1;
        return obj;
    }

    JsonValue parse_array(size_t idx, size_t& next_out, size_t depth) {
        JsonValue arr = JsonValue::array();
        idx = skip_ws(idx);
        // A trailing comma, as in [1,], sends ']' to scan, which fails with "Expecting value".
        if (idx >= n_ || s_[idx] != ']') {
            while (true) {
                size_t next = 0;
                arr.push(scan(idx, next, depth));
                idx = skip_ws(next);
                if (idx < n_ && s_[idx] == ']') break;
                if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
                idx = skip_ws(idx + 1);
            }
        }
        next_out = idx + 1;
        return arr;
    }
};

}  // namespace

// A fresh Parser is made for each call, so no state carries over between documents.
JsonValue parse_json(std::string_view text, const JsonLimits& limits) { return Parser(text, limits).document(); }

}  // namespace tesko
