// The header of an index directory, "meta.json": its text as every writer lays it out, and its
// reading and checks on every open. The messages are those the index readers have always given.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

// A flat JSON object laid out as Python's json.dump(obj, indent=2) writes it; values are raw JSON.
class JsonObjectText {
public:
    JsonObjectText& add(const char* key, const std::string& raw_value);
    JsonObjectText& add(const char* key, uint64_t value) { return add(key, std::to_string(value)); }
    std::string str() const { return text_.empty() ? "{}" : "{\n" + text_ + "\n}"; }

private:
    std::string text_;
};

// The header fields every writer starts with: magic, version, the geometry, n_kmers, n_cells, n_prefixes.
JsonObjectText meta_json_common(const IndexGeometry& g, uint64_t n_kmers, uint64_t n_cells);

// The header text, keys in the fixed order.
std::string meta_json_text(const IndexGeometry& g, const IndexCounts& c);

// `text`, a header as the writers lay it out, with "n_cells" set to `n_cells` (the chunk merges record
// 0 until the cell table is known); unchanged when it holds no integer "n_cells".
std::string meta_json_with_n_cells(const std::string& text, uint64_t n_cells, const JsonLimits& limits);

// What an open takes from the header.
struct IndexMeta {
    int32_t kmer_size = 0;
    int32_t l_prefix = 0;
    int32_t l_suffix = 0;
    uint64_t n_kmers = 0;
    uint64_t n_cells = 0;
};

// How a header value is quoted in a message (the bindings quote it as their language shows it).
using JsonQuote = std::function<std::string(const JsonValue&)>;

// The text of "meta.json" at `meta_path`; FileNotFoundError "Not found: PATH" when there is none.
std::string read_index_meta_text(const std::string& meta_path);

// The header in `text` (the contents of meta_path), checked in this order:
//   CorruptIndex   not UTF-8; not JSON of an object (the json_reader errors name the position)
//   KeyError       "l_prefix", "l_suffix" or "kmer_size" missing
//   TypeError      one of those, n_kmers or n_cells not an integer; OverflowError out of its range
//   CorruptIndex   "magic" present and not this format's
//   ValueError     "version" present and not this reader's ("Unsupported index: ...")
//   CorruptIndex   kmer_size != l_prefix + l_suffix
IndexMeta parse_index_meta(const std::string& meta_path, const std::string& text, const JsonLimits& limits,
                           const JsonQuote& quote);

}  // namespace tesko
