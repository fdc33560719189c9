// A JSON value as the small JSON files of an index hold it ("meta.json", "checksums.json"): numbers
// keep their literal text (integers of any length stay exact), strings are UTF-8 (a lone surrogate,
// which a "\uD800" escape may give, as its 3-byte form).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesko {

class JsonValue {
public:
    enum class Kind : uint8_t { Null, False, True, Int, Float, String, Array, Object };

    JsonValue() = default;
    static JsonValue boolean(bool b) { return JsonValue(b ? Kind::True : Kind::False); }
    static JsonValue integer(uint64_t v) { return JsonValue(Kind::Int, std::to_string(v)); }
    static JsonValue integer(int64_t v) { return JsonValue(Kind::Int, std::to_string(v)); }
    // A number from its literal: an integer ("-12") or a float ("1.5e3", "NaN", "Infinity", "-Infinity").
    static JsonValue number(Kind kind, std::string literal) { return JsonValue(kind, std::move(literal)); }
    static JsonValue string(std::string utf8) { return JsonValue(Kind::String, std::move(utf8)); }
    static JsonValue array() { return JsonValue(Kind::Array); }
    static JsonValue object() { return JsonValue(Kind::Object); }

    Kind kind() const { return kind_; }
    bool is_object() const { return kind_ == Kind::Object; }
    // The literal of a number, the contents of a string.
    const std::string& text() const { return text_; }
    // Elements of an array, values of an object (in document order).
    const std::vector<JsonValue>& items() const { return items_; }
    // Keys of an object, one per value; a repeated key keeps each occurrence.
    const std::vector<std::string>& keys() const { return keys_; }

    // The value of `key` in an object: the last occurrence, as a dict built from the text holds it.
    const JsonValue* find(std::string_view key) const;
    // An integer (not a bool) within int64_t; nullopt for anything else.
    std::optional<int64_t> as_int64() const;

    JsonValue& push(JsonValue v);
    JsonValue& set(std::string key, JsonValue v);
    // Replaces the value of `key` where a dict built from the text takes it (its last occurrence);
    // false when the object has no such key.
    bool replace(std::string_view key, JsonValue v);

    // The name Python gives the type a JSON value reads as: "int", "float", "str", "bool",
    // "NoneType", "list", "dict" (messages about ill-typed values name it).
    const char* python_type_name() const;

private:
    explicit JsonValue(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
    Kind kind_ = Kind::Null;
    std::string text_;
    std::vector<JsonValue> items_;
    std::vector<std::string> keys_;
};

}  // namespace tesko
