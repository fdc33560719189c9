// Exceptions thrown by the core. The binding layer maps each to the Python exception of the same name;
// std::bad_alloc becomes MemoryError.
#pragma once
#include <stdexcept>
#include <string>

namespace tesko {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ValueError : Error { using Error::Error; };
struct TypeError : Error { using Error::Error; };
struct KeyError : Error { using Error::Error; };
struct OverflowError : Error { using Error::Error; };
struct RuntimeError : Error { using Error::Error; };
// IOError in messages is Python's OSError.
struct OSError : Error { using Error::Error; };
struct FileNotFoundError : OSError { using OSError::OSError; };

}  // namespace tesko
