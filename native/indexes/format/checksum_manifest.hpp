// Reading the checksum manifest, "checksums.json": {"algorithm": "crc32c", "files": {name:
// {"size": n, "crc32c": "8 hex digits"}}}, written beside the index files by every writer.
#pragma once
#include <string>

#include "common/json_reader.hpp"

namespace tesko {

// The cheap check of every open: each index file has the size the manifest in `dir` records (when
// there is one), so that a truncated or extended file is refused by name before any lookup.
// CorruptIndex naming the manifest when it cannot be read as one (JSON within `limits`), or naming
// the file whose size differs. A missing index file is left for its opening to name.
void check_manifest_sizes(const std::string& dir, const std::string& pi_path, const std::string& suffixes_path,
                          const std::string& data_path, const JsonLimits& limits);

}  // namespace tesko
