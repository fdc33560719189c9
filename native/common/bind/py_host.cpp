/*
 * Implements the Python side of the host. Each call that touches Python takes the interpreter lock
 * itself, so core code may call in from any thread. The logger is looked up on the first log call
 * and kept. The progress callable is held as a strong reference from set_progress_callback until
 * it is replaced or the host is destroyed.
 */
#include "common/bind/py_host.hpp"

#include "common/bind/convert.hpp"

namespace tesko::py {

PyHost::PyHost(const char* logger_name) : name_(logger_name) {}

PyHost::~PyHost() {
    // The lock is taken only when a reference is actually held, because releasing one needs the
    // interpreter.
    if (logger_ || on_progress_) {
        nb::gil_scoped_acquire gil;
        Py_XDECREF(logger_);
        Py_XDECREF(on_progress_);
    }
}

void PyHost::set_progress_callback(nb::handle callback) {
    // None keeps whatever callback was set before rather than clearing it.
    if (callback.is_none()) return;
    if (!PyCallable_Check(callback.ptr())) {
        PyErr_Format(PyExc_TypeError, "on_progress must be callable, got %.200s", Py_TYPE(callback.ptr())->tp_name);
        throw nb::python_error();
    }
    // Drops the reference to a previous callback before taking one on the new callable.
    Py_XDECREF(on_progress_);
    on_progress_ = callback.inc_ref().ptr();
}

void PyHost::progress(Phase phase, uint64_t done, uint64_t total) {
    if (!on_progress_) return;
    nb::gil_scoped_acquire gil;
    nb::handle callback(on_progress_);
    callback(phase_name(phase), done, total);
}

void PyHost::log(LogLevel level, std::string_view message) {
    nb::gil_scoped_acquire gil;
    if (!logger_) {
        nb::object logging = nb::module_::import_("logging");
        nb::object lg = name_.empty() ? logging.attr("getLogger")() : logging.attr("getLogger")(nb::str(name_.c_str(), name_.size()));
        logger_ = lg.release().ptr();
    }
    // Maps to the logging module's numeric levels: debug 10, info 20, and any other level 30
    // (WARNING).
    int lvl = level == LogLevel::debug ? 10 : level == LogLevel::info ? 20 : 30;
    nb::handle(logger_).attr("log")(lvl, text_str(message));
}

void PyHost::check_interrupt() {
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace tesko::py
