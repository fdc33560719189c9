// Exceptions thrown by the core. The binding layer maps each to the Python exception of the same name;
// std::bad_alloc becomes MemoryError.
#pragma once
#include <cstdint>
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
// IOError in messages is Python's OSError. One that carries an errno is raised in Python as
// OSError(errno, strerror, filename), so callers get the subclass and the attributes os gives them.
struct OSError : Error {
    using Error::Error;
    OSError(int err, std::string path, const std::string& message)
        : Error(message), error_number(err), filename(std::move(path)) {}
    int error_number = 0;
    std::string filename;
};
struct FileNotFoundError : OSError { using OSError::OSError; };
// An index file whose contents contradict the format: Python's tesko.errors.IndexCorruptError (a
// ValueError) with the message unchanged, and the file (and bucket, -1 when none) as attributes.
// Messages read "Corrupt index: <what>"; CorruptIndex::of words them so.
struct CorruptIndex : ValueError {
    static constexpr const char* kPrefix = "Corrupt index: ";
    CorruptIndex(std::string file_, int64_t bucket_, const std::string& message)
        : ValueError(message), file(std::move(file_)), bucket(bucket_) {}
    static CorruptIndex of(std::string file, int64_t bucket, const std::string& what) {
        return CorruptIndex(std::move(file), bucket, kPrefix + what);
    }
    std::string file;
    int64_t bucket = -1;
};

}  // namespace tesko
