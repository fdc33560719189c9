// The small JSON files of an index ("meta.json", "checksums.json") for the package's own Python: read
// by the core's reader with json.load's values and errors, and the header's cell count set in place.
#include <nanobind/nanobind.h>

#include <string>

#include "common/bind/typed_args.hpp"
#include "common/bind/py_json.hpp"
#include "common/file_io.hpp"
#include "common/json_reader.hpp"
#include "indexes/format/index_meta.hpp"

namespace tesko::py {

using namespace nb::literals;

namespace {

// The document at `path` as json.load gives it from a UTF-8 file: FileNotFoundError "Not found: PATH",
// UnicodeDecodeError for bytes that are not UTF-8, JSONDecodeError for text that is not JSON.
using JsonDocument = Py<"dict[str, typing.Any] | list[typing.Any] | str | int | float | bool | None">;

JsonDocument read_json_file(Str<"path"> path_arg) {
    const std::string& path = path_arg;
    const std::string text = read_index_meta_text(path);
    if (!is_utf8(text)) {
        // Let the interpreter's decoder name the offending byte, as reading the file as text would.
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (decoded == nullptr) throw nb::python_error();
        Py_DECREF(decoded);
    }
    return to_python(raising_json_errors(text, [&] { return parse_json(text, json_limits()); }));
}

void set_n_cells(Str<"meta_path"> path_arg, Int<uint64_t> n_cells) {
    const std::string& meta_path = path_arg;
    const std::string text = read_index_meta_text(meta_path);
    const std::string updated = meta_json_with_n_cells(text, n_cells, JsonLimits{});
    if (updated != text) write_text_file(meta_path, updated);
}

}  // namespace

void register_index_header(nb::module_& m) {
    m.def("_read_json_file", &read_json_file, "path"_a,
          "The JSON document at path (an index's meta.json or checksums.json), as json.load reads it.");
    m.def("_set_index_n_cells", &set_n_cells, "meta_path"_a, "n_cells"_a,
          "Sets the cell count recorded in a staged index header.");
}

}  // namespace tesko::py
