// File-name arguments of tesko.barcodes: a str (TypeError otherwise), encoded as ASCII.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tesko::py {

namespace nb = nanobind;

// None raises AttributeError and a non-ASCII name UnicodeEncodeError, as encoding the name
// with str.encode("ascii") would.
std::string ascii_path(nb::handle obj, const char* name);

// Python's int(obj) (so a str is parsed as a decimal literal), then strict conversion to T.
template <class T>
T int_of(nb::handle obj);

}  // namespace tesko::py
