// Definition of the extension module tesko._reader (the native half of tesko.reader): each concept
// registers its own bindings.
#include <nanobind/nanobind.h>

#include "common/bind/module_support.hpp"
#include "reader/bind/registry.hpp"

NB_MODULE(_reader, m) {
    TESKO_INIT_MODULE(m);
    tesko::py::register_reader_all(m);
}
