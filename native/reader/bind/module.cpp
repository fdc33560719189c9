// Definition of the extension module tesko._reader (the native half of tesko.reader): each concept
// registers its own bindings.
#include <nanobind/nanobind.h>

#include "common/bind/module_support.hpp"

namespace tesko::py {

void register_iterators(nanobind::module_& m);

}  // namespace tesko::py

NB_MODULE(_reader, m) {
    TESKO_INIT_MODULE(m);
    tesko::py::register_iterators(m);
}
