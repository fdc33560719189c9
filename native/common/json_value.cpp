/*
 * Keeps an object's keys and values in two parallel vectors at the same positions, so lookups and
 * replacements scan keys_ and act on items_ at the matching index. Numbers stay as literal text
 * until asked for.
 */
#include "common/json_value.hpp"

#include <charconv>

namespace tesko {

const JsonValue* JsonValue::find(std::string_view key) const {
    // Scans from the end so that, with a repeated key, the last occurrence wins, as a dict built
    // from the text would hold it.
    for (size_t i = keys_.size(); i-- > 0;)
        if (keys_[i] == key) return &items_[i];
    return nullptr;
}

std::optional<int64_t> JsonValue::as_int64() const {
    if (kind_ != Kind::Int) return std::nullopt;
    int64_t v = 0;
    const char* first = text_.data();
    const char* last = first + text_.size();
    const auto [ptr, ec] = std::from_chars(first, last, v);
    // A literal outside int64_t (say 25 digits) or one with trailing characters gives nullopt
    // rather than a wrapped or partial value.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return v;
}

JsonValue& JsonValue::push(JsonValue v) {
    items_.push_back(std::move(v));
    return *this;
}

JsonValue& JsonValue::set(std::string key, JsonValue v) {
    keys_.push_back(std::move(key));
    items_.push_back(std::move(v));
    return *this;
}

bool JsonValue::replace(std::string_view key, JsonValue v) {
    for (size_t i = keys_.size(); i-- > 0;) {
        if (keys_[i] == key) {
            items_[i] = std::move(v);
            return true;
        }
    }
    return false;
}

const char* JsonValue::python_type_name() const {
    switch (kind_) {
        case Kind::Null: return "NoneType";
        case Kind::False:
        case Kind::True: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::String: return "str";
        case Kind::Array: return "list";
        case Kind::Object: return "dict";
    }
    return "object";
}

}  // namespace tesko
