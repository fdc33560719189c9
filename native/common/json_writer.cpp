/*
 * Serializes a JsonValue by recursive descent. append_value handles each kind and writes number
 * kinds back as their stored literal. Strings go through append_string, which walks the UTF-8 one
 * code point at a time and escapes everything outside printable ASCII. Each container item goes on
 * its own line at level + 1 indent units, and the closer goes at level units.
 */
#include "common/json_writer.hpp"

#include <cstdint>

namespace tesko {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
    out += "\\u";
    // Writes four hex digits from the top nibble down, so 0xE9 gives "00e9".
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The code point starting at s[i] of UTF-8 text (lone surrogates in their 3-byte form); advances i.
// A byte that starts no sequence stands for itself.
uint32_t next_code_point(const std::string& s, size_t& i) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut short by the end of the string is read as its single lead byte, so the loop
    // never reads past s.
    if (len > s.size() - i) len = 1;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3Fu);
    i += len;
    return cp;
}

void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const uint32_t c = next_code_point(s, i);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= ' ' && c <= '~') {
                    out += static_cast<char>(c);
                } else if (c >= 0x10000) {
                    const uint32_t v = c - 0x10000;
                    append_u_escape(out, 0xD800 | (v >> 10));
                    append_u_escape(out, 0xDC00 | (v & 0x3FF));
                } else {
                    // DEL, control characters and other code points up to U+FFFF get a single
                    // escape, including lone surrogates in their 3-byte form.
                    append_u_escape(out, c);
                }
        }
    }
    out += '"';
}

void append_value(std::string& out, const JsonValue& v, const std::string& unit, int level) {
    using Kind = JsonValue::Kind;
    switch (v.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::False: out += "false"; return;
        case Kind::True: out += "true"; return;
        case Kind::Int:
        case Kind::Float: out += v.text(); return;
        case Kind::String: append_string(out, v.text()); return;
        case Kind::Array:
        case Kind::Object: break;
    }
    const bool object = v.kind() == Kind::Object;
    if (v.items().empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    // With indent 2 at level 0, each item starts with "\n  ", and the closing bracket follows a
    // bare "\n".
    std::string inner = "\n";
    for (int i = 0; i <= level; ++i) inner += unit;
    out += object ? '{' : '[';
    for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        out += inner;
        if (object) {
            append_string(out, v.keys()[i]);
            out += ": ";
        }
        append_value(out, v.items()[i], unit, level + 1);
    }
    out += '\n';
    for (int i = 0; i < level; ++i) out += unit;
    out += object ? '}' : ']';
}

}  // namespace

std::string json_text(const JsonValue& value, int indent, int level) {
    std::string out;
    // A zero or negative indent gives an empty unit, so items still go on separate lines, just
    // unindented.
    append_value(out, value, std::string(indent > 0 ? static_cast<size_t>(indent) : 0, ' '), level);
    return out;
}

std::string json_string_literal(const std::string& utf8) {
    std::string out;
    append_string(out, utf8);
    return out;
}

}  // namespace tesko
