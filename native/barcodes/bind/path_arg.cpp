/*
 * Converts Python arguments to C++ values: file names to an ASCII std::string and numbers to
 * integers through int(), with one explicit uint16_t instantiation.
 */
#include "barcodes/bind/path_arg.hpp"

#include "common/bind/convert.hpp"

namespace tesko::py {

std::string ascii_path(nb::handle obj, const char* name) {
    if (!opt_str(obj, name)) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'encode'");
        throw nb::python_error();
    }
    // For a non-ASCII name PyUnicode_AsASCIIString fails, and its pending error is rethrown.
    nb::object bytes = nb::steal(PyUnicode_AsASCIIString(obj.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

template <class T>
T int_of(nb::handle obj) {
    nb::object value = nb::steal(PyNumber_Long(obj.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    return int_arg<T>(value);
}

template uint16_t int_of<uint16_t>(nb::handle);

}  // namespace tesko::py
