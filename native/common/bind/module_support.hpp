// What every extension module does at import and for every extension type.
#pragma once
#include <nanobind/nanobind.h>

namespace tesko::py {

namespace nb = nanobind;

// Warns (RuntimeWarning) when loaded into a Python other than the one it was built for, and
// installs the translation of core exceptions into Python exceptions.
void init_module(nb::module_& m, const char* module_name, int built_major, int built_minor);

// Extension types hold native state that cannot be pickled: both pickling hooks refuse.
template <class Cls>
void no_pickle(Cls& cls) {
    auto refuse = [](nb::handle, nb::args) {
        PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
        throw nb::python_error();
    };
    cls.def("__reduce__", refuse, nb::sig("def __reduce__(self, *args: object) -> typing.NoReturn"));
    cls.def("__reduce_ex__", refuse, nb::sig("def __reduce_ex__(self, *args: object) -> typing.NoReturn"));
    cls.def("__setstate__", refuse, nb::sig("def __setstate__(self, *args: object) -> typing.NoReturn"));
}

}  // namespace tesko::py

#define TESKO_INIT_MODULE(m) \
    ::tesko::py::init_module(m, TESKO_MODULE_NAME, TESKO_BUILD_PY_MAJOR, TESKO_BUILD_PY_MINOR)
