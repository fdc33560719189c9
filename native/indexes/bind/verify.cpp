// Binding of the whole-index verification: tesko.indexes._verify_index(index, checksums).
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "common/bind/convert.hpp"
#include "common/bind/py_host.hpp"
#include "common/errors.hpp"
#include "indexes/bind/query.hpp"
#include "indexes/read/verify_index.hpp"

namespace tesko::py {

using namespace nb::literals;

namespace {

// checksums: a list of (file name, size, crc32c) tuples taken from the manifest.
Py<"dict[str, bool | int | str]"> verify(IndexArg<> index, List<"checksums", "list[tuple[str, int, int]]"> checksums,
                                         Bool structure) {
    // Turns an optional list of (file, size, crc32c) tuples into ExpectedChecksum records and
    // requires the index to be open. It then runs verify_index and flattens the outcome into a
    // seven-key dict. Passing None for checksums leaves the list empty. The path is converted
    // through fs_str and the message through text_str, which turns them into Python strings.
    std::vector<ExpectedChecksum> expected;
    if (!checksums.is_none()) {
        for (nb::handle item : checksums.obj) {
            nb::tuple t = nb::cast<nb::tuple>(item);
            // Any entry that is not exactly a 3-tuple is rejected before verification starts. File
            // names go through str_arg, sizes as uint64 and CRCs as uint32.
            if (t.size() != 3) throw tesko::ValueError("checksums entries are (file, size, crc32c)");
            expected.push_back({str_arg(t[0], "file"), int_arg<uint64_t>(t[1]), int_arg<uint32_t>(t[2])});
        }
    }
    PyPrefixIndex& self = *index;
    require_open(self);
    PyHost host;
    const VerifyOutcome r = tesko::verify_index(self, expected, host, structure);
    nb::dict d;
    d["ok"] = r.ok;
    d["path"] = fs_str(r.path);
    d["bucket"] = r.bucket;
    d["message"] = text_str(r.message);
    d["n_kmers"] = r.n_kmers;
    d["n_cells"] = r.n_cells;
    d["n_buckets"] = r.n_buckets;
    return Py<"dict[str, bool | int | str]">(std::move(d));
}

}  // namespace

void register_verify(nb::module_& m) {
    m.def("_verify_index", &verify, "index"_a, "checksums"_a = nb::none(), nb::kw_only(), "structure"_a = true,
          "Checks the listed files' sizes and CRC-32C, then every bucket of an open index. Returns a dict:\n"
          "ok, and for the first problem path, bucket (-1 when none) and message; n_kmers, n_cells, n_buckets.\n"
          "With structure False only the checksums are checked.");
}

}  // namespace tesko::py
