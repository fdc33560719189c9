// The Python side of tesko::Host: log lines go to a `logging` logger, progress to an optional
// callable on_progress(phase, done, total), interrupt checks run the interpreter's signal handlers. Safe to call with or without the interpreter lock held.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

#include "common/host.hpp"

namespace tesko::py {

namespace nb = nanobind;

class PyHost final : public Host {
public:
    // logger_name "" is the root logger (the module-level logging functions).
    explicit PyHost(const char* logger_name = "");
    ~PyHost() override;
    void log(LogLevel level, std::string_view message) override;
    // Runs pending signal handlers; rethrows what a handler raised (e.g. KeyboardInterrupt).
    void check_interrupt() override;
    void progress(Phase phase, uint64_t done, uint64_t total) override;
    // A callable taking (phase: str, done: int, total: int), or None. TypeError when not callable.
    void set_progress_callback(nb::handle callback);

private:
    std::string name_;
    PyObject* logger_ = nullptr;
    PyObject* on_progress_ = nullptr;
};

}  // namespace tesko::py
