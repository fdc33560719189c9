/*
 * Writes the "meta.json" header text in a fixed key order, rewrites its "n_cells" in place, and
 * reads a header back into an IndexMeta. Reading checks its fields in a fixed order, so the error
 * raised for a header with several faults is predictable. Integer fields convert as a Python
 * integer conversion would, so a bool counts as 0 or 1, other non-integers raise TypeError and
 * values out of range raise OverflowError.
 */
#include "indexes/format/index_meta.hpp"

#include <limits>
#include <type_traits>

#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/json_writer.hpp"

namespace tesko {

JsonObjectText& JsonObjectText::add(const char* key, const std::string& raw_value) {
    // The separator goes before every pair but the first; str() adds the braces and newlines
    // around the whole.
    if (!text_.empty()) text_ += ",\n";
    text_ += std::string("  \"") + key + "\": " + raw_value;
    return *this;
}

JsonObjectText meta_json_common(const IndexGeometry& g, uint64_t n_kmers, uint64_t n_cells) {
    JsonObjectText j;
    j.add("magic", uint64_t{kIndexMagic})
        .add("version", uint64_t{kIndexVersion})
        .add("kmer_size", std::to_string(g.kmer_size))
        .add("l_prefix", std::to_string(g.l_prefix))
        .add("l_suffix", std::to_string(g.l_suffix))
        .add("n_kmers", n_kmers)
        .add("n_cells", n_cells)
        .add("n_prefixes", g.n_prefixes());
    return j;
}

std::string meta_json_text(const IndexGeometry& g, const IndexCounts& c) {
    return meta_json_common(g, c.n_kmers, c.n_cells).add("n_buckets_written", c.n_buckets_written).str();
}

std::string meta_json_with_n_cells(const std::string& text, uint64_t n_cells, const JsonLimits& limits) {
    // Non-UTF-8 text comes back unchanged, while a parse error from parse_json is not caught here.
    if (!is_utf8(text)) return text;
    JsonValue meta = parse_json(text, limits);
    const JsonValue* old = meta.is_object() ? meta.find("n_cells") : nullptr;
    // A missing, non-integer or negative "n_cells" leaves the text as given. Otherwise the output
    // is re-serialized by json_text rather than patched.
    if (old == nullptr || old->kind() != JsonValue::Kind::Int || old->text()[0] == '-') return text;
    meta.replace("n_cells", JsonValue::integer(n_cells));
    return json_text(meta);
}

std::string read_index_meta_text(const std::string& meta_path) {
    // The existence check comes first so that a missing header gives the "Not found: PATH"
    // message.
    if (!path_exists(meta_path)) throw FileNotFoundError("Not found: " + meta_path);
    return read_text_file(meta_path);
}

namespace {

template <class T> constexpr const char* int_type_name() {
    if constexpr (std::is_same_v<T, int32_t>) return "int";
    else return "uint64_t";
}

// A header field as an integer of type T, refused as a Python index conversion refuses it: a bool
// counts as 0 or 1, other non-integers raise TypeError, out-of-range values OverflowError.
template <class T>
T header_int(const JsonValue& v) {
    using Kind = JsonValue::Kind;
    if (v.kind() == Kind::True) return 1;
    if (v.kind() == Kind::False) return 0;
    if (v.kind() != Kind::Int)
        throw TypeError(std::string("'") + v.python_type_name() + "' object cannot be interpreted as an integer");
    const std::string& t = v.text();
    const bool negative = t[0] == '-';
    // The magnitude; `huge` past 64 bits, which is past every type here.
    uint64_t mag = 0;
    bool huge = false;
    // The loop stops once `huge` is set. For example, "18446744073709551616" (2^64) overflows on
    // its last add.
    for (size_t i = negative ? 1 : 0; i < t.size() && !huge; ++i)
        huge = __builtin_mul_overflow(mag, uint64_t{10}, &mag) ||
               __builtin_add_overflow(mag, static_cast<uint64_t>(t[i] - '0'), &mag);
    const std::string too_large = std::string("value too large to convert to ") + int_type_name<T>();
    if constexpr (std::is_signed_v<T>) {
        // Negatives may reach one past the maximum: for int32_t, -2147483648 is accepted and
        // 2147483648 throws.
        const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
        if (huge || mag > limit) throw OverflowError(too_large);
        return negative ? static_cast<T>(-static_cast<int64_t>(mag)) : static_cast<T>(mag);
    } else {
        // "-0" converts to 0; any other negative raises the negative-value OverflowError before
        // the range check.
        if (negative && (huge || mag != 0))
            throw OverflowError(std::string("can't convert negative value to ") + int_type_name<T>());
        if (huge || mag > std::numeric_limits<T>::max()) throw OverflowError(too_large);
        return static_cast<T>(mag);
    }
}

const JsonValue& required(const JsonValue& meta, const char* key) {
    const JsonValue* v = meta.find(key);
    if (!v) throw KeyError(key);
    return *v;
}

// Present and not JSON null.
const JsonValue* present(const JsonValue& meta, const char* key) {
    const JsonValue* v = meta.find(key);
    return v && v->kind() != JsonValue::Kind::Null ? v : nullptr;
}

bool is_int_equal(const JsonValue& v, int64_t expected) {
    // A value that as_int64 cannot yield never matches, so a string "magic" is refused.
    const auto i = v.as_int64();
    return i && *i == expected;
}

}  // namespace

IndexMeta parse_index_meta(const std::string& meta_path, const std::string& text, const JsonLimits& limits,
                           const JsonQuote& quote) {
    if (!is_utf8(text)) throw CorruptIndex::of(meta_path, -1, meta_path + " is not UTF-8 text");
    const JsonValue meta = parse_json(text, limits);
    if (!meta.is_object())
        throw CorruptIndex::of(meta_path, -1, meta_path + " does not hold a JSON object");
    IndexMeta h;
    // The three required fields are read in this order, so a missing or ill-typed l_prefix is
    // reported before l_suffix or kmer_size.
    h.l_prefix = header_int<int32_t>(required(meta, "l_prefix"));
    h.l_suffix = header_int<int32_t>(required(meta, "l_suffix"));
    h.kmer_size = header_int<int32_t>(required(meta, "kmer_size"));
    // The counts are optional and stay 0 when absent. They are looked up with find, not present,
    // so an explicit null raises TypeError.
    if (const JsonValue* v = meta.find("n_kmers")) h.n_kmers = header_int<uint64_t>(*v);
    if (const JsonValue* v = meta.find("n_cells")) h.n_cells = header_int<uint64_t>(*v);
    // "magic" and "version" may be missing (headers written by hand), but when present they must be
    // this format's: another format read as this one gives wrong answers, not errors.
    if (const JsonValue* magic = present(meta, "magic"); magic && !is_int_equal(*magic, kIndexMagic))
        throw CorruptIndex::of(meta_path, -1,
                               meta_path + " has magic " + quote(*magic) + ", expected " + std::to_string(kIndexMagic));
    // Unlike a wrong magic, a wrong version is raised as ValueError, an unsupported index rather
    // than a damaged one.
    if (const JsonValue* version = present(meta, "version"); version && !is_int_equal(*version, kIndexVersion))
        throw ValueError("Unsupported index: " + meta_path + " has version " + quote(*version) +
                         ", this reader reads version " + std::to_string(kIndexVersion));
    // In 64 bits: a damaged header may hold values whose sum does not fit an int.
    const int64_t sum = int64_t{h.l_prefix} + int64_t{h.l_suffix};
    // For example, l_prefix 2147483647 and l_suffix 1 sum to 2147483648, which no int32 kmer_size
    // equals, so the header is refused.
    if (h.kmer_size != sum)
        throw CorruptIndex::of(meta_path, -1,
                               meta_path + " has kmer_size " + std::to_string(h.kmer_size) +
                                   " but l_prefix + l_suffix = " + std::to_string(sum));
    return h;
}

}  // namespace tesko
