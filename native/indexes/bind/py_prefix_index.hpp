// The Python-facing PrefixIndex: the core reader plus the Python-side fields the queries keep
// (statistics of the last batch query). Other binding sources of tesko.indexes include this to
// reach the core object directly.
#pragma once
#include <nanobind/nanobind.h>

#include "common/bind/typed_args.hpp"
#include "indexes/read/prefix_index.hpp"

namespace tesko::py {

namespace nb = nanobind;

struct PyPrefixIndex : tesko::PrefixIndex {
    nb::dict stats;  // `_stats`: statistics of the last batch query
};

// Raises RuntimeError "Not open" unless the index is open.
void require_open(const PyPrefixIndex& index);

template <>
struct class_text<PyPrefixIndex> {
    static constexpr char shown[] = "PrefixIndex";
    static constexpr char expected[] = "tesko.indexes.PrefixIndex";
};

// An index argument: TypeError "Argument 'index' has incorrect type" for anything else; None only
// where NoneOk.
template <bool NoneOk = false>
using IndexArg = Instance<PyPrefixIndex, "index", NoneOk>;


}  // namespace tesko::py
