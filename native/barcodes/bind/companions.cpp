#include "barcodes/bind/companions.hpp"

namespace tesko::py {

namespace {

nb::handle g_module;  // tesko.barcodes; lives as long as the interpreter
constexpr const char* kKmerModule = "tesko.kmer_processing";

}  // namespace

void import_companions(nb::module_& m) {
    g_module = m;
    for (const char* name : {"encode_kmer", "get_sliding_kmers_numeric"}) {
        try {
            m.attr(name) = nb::module_::import_(kKmerModule).attr(name);
        } catch (nb::python_error& e) {
            // Not installed yet: the first call imports it and reports the error then.
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
    }
}

nb::object companion_global(const char* name) {
    PyObject* fn = PyObject_GetAttrString(g_module.ptr(), name);
    if (fn) return nb::steal(fn);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object f = nb::module_::import_(kKmerModule).attr(name);
    nb::setattr(g_module, name, f);
    return f;
}

}  // namespace tesko::py
