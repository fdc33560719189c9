#include "common/bind/py_host.hpp"

#include "common/bind/convert.hpp"

namespace tesko::py {

PyHost::PyHost(const char* logger_name) : name_(logger_name) {}

PyHost::~PyHost() {
    if (logger_) {
        nb::gil_scoped_acquire gil;
        Py_DECREF(logger_);
    }
}

void PyHost::log(LogLevel level, std::string_view message) {
    nb::gil_scoped_acquire gil;
    if (!logger_) {
        nb::object logging = nb::module_::import_("logging");
        nb::object lg = name_.empty() ? logging.attr("getLogger")() : logging.attr("getLogger")(nb::str(name_.c_str(), name_.size()));
        logger_ = lg.release().ptr();
    }
    int lvl = level == LogLevel::debug ? 10 : level == LogLevel::info ? 20 : 30;
    nb::handle(logger_).attr("log")(lvl, text_str(message));
}

void PyHost::check_interrupt() {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace tesko::py
