/*
 * Checks, when a "checksums.json" manifest sits in `dir`, that each of the three index files has
 * exactly the size the manifest records, so a truncated or extended copy is refused by name before
 * any lookup. Any manifest that is not UTF-8, does not parse, lacks a "files" object or lacks a
 * non-negative integer "size" for each of the three names raises one CorruptIndex naming the
 * manifest.
 */
#include "indexes/format/checksum_manifest.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/file_io.hpp"
#include "common/json_value.hpp"
#include "indexes/format/index_format.hpp"

namespace tesko {

void check_manifest_sizes(const std::string& dir, const std::string& pi_path, const std::string& suffixes_path,
                          const std::string& data_path, const JsonLimits& limits) {
    const std::string manifest = path_join(dir, kChecksumFile);
    // With no manifest there is nothing to compare, and the open goes ahead unchecked.
    if (!path_exists(manifest)) return;
    const std::string text = read_text_file(manifest);
    const auto invalid = [&] {
        return CorruptIndex::of(manifest, -1, manifest + " is not a valid checksum manifest");
    };
    if (!is_utf8(text)) throw invalid();
    JsonValue root;
    try {
        root = parse_json(text, limits);
    } catch (const Error&) {
        // Every parse error, whatever its kind, becomes the same message naming the manifest.
        throw invalid();
    }
    const JsonValue* files = root.is_object() ? root.find("files") : nullptr;
    if (!files || !files->is_object()) throw invalid();
    const std::pair<const char*, const std::string*> named[] = {
        {kPiFile, &pi_path}, {kSuffixFile, &suffixes_path}, {kDataFile, &data_path}};
    for (const auto& [name, path] : named) {
        const JsonValue* entry = files->find(name);
        const JsonValue* size = entry && entry->is_object() ? entry->find("size") : nullptr;
        const auto want = size ? size->as_int64() : std::nullopt;
        // The manifest entry is checked before the file's existence, so a bad entry is refused
        // even for a missing file.
        if (!want || *want < 0) throw invalid();
        if (!path_exists(*path)) continue;  // opening the file names it
        const uint64_t got = file_size(*path);
        // For example, a manifest recording 1000 bytes for a 900-byte file raises CorruptIndex
        // naming that file with both counts.
        if (got != static_cast<uint64_t>(*want))
            throw CorruptIndex::of(*path, -1,
                                   *path + " has " + std::to_string(got) + " bytes, the checksum manifest records " +
                                       std::to_string(*want) + " (a truncated or damaged copy?)");
    }
}

}  // namespace tesko
