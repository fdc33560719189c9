// Shared by the bindings that run the batch query: the statistics dictionary, the timing line
// and the native section that releases the interpreter lock.
#pragma once
#include <nanobind/nanobind.h>

#include "indexes/read/batch_query.hpp"
#include "indexes/bind/py_prefix_index.hpp"

namespace tesko::py {

// Runs a pure native stretch without the interpreter lock.
class GilReleasingSection final : public NativeSection {
public:
    void run(const std::function<void()>& work) const override {
        nb::gil_scoped_release release;
        work();
    }
};

// `_stats` of a batch query: 12 keys for a full run, 11 (no "t_unaccounted") for an early exit.
nb::dict stats_dict(const QueryStats& s);

// Logs the timing line built from `stats` (missing keys read as 0) unless the dict is empty.
void log_timing_line(nb::dict stats);

}  // namespace tesko::py
