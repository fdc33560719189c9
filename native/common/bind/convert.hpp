// Strict argument conversion shared by every extension module. Messages are the package's own:
//   TypeError     "Argument '<name>' has incorrect type (expected <type>, got <type>)"  (None passes)
//   OverflowError "value too large to convert to <ctype>" / "can't convert negative value to <ctype>"
//   ValueError    for NumPy arrays of the wrong element type, byte order or number of dimensions.
// Binding parameters reach these through the type casters of typed_args.hpp; the bindings call them
// directly only for values they take apart themselves (list items, results of Python callbacks).
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesko::py {

namespace nb = nanobind;

// Raises the incorrect-type TypeError unless `obj` is None or an instance of `type`.
void check_type(nb::handle obj, nb::handle type, const char* expected, const char* name);

// str argument: std::nullopt for None.
std::optional<std::string> opt_str(nb::handle obj, const char* name);
// str argument that must not be None (None gives the same TypeError a later use would give).
std::string str_arg(nb::handle obj, const char* name);
// list / dict arguments: type check only (None passes).
void check_list(nb::handle obj, const char* name);
void check_dict(nb::handle obj, const char* name);

// Integer conversion to a fixed width. T is one of int32_t ("int"), int64_t ("long"),
// uint16_t, uint32_t, uint64_t.
template <class T>
T int_arg(nb::handle obj);
// Python's int(obj) (so a str is parsed as a decimal literal), then strict conversion to T.
template <class T>
T int_of(nb::handle obj);
// A file name that must be a str (TypeError otherwise), encoded as ASCII: None raises
// AttributeError and a non-ASCII name UnicodeEncodeError, as str.encode("ascii") would.
std::string ascii_path(nb::handle obj, const char* name);
// The same, and bytes (os.fsencode of any name the file system accepts) taken as they are.
std::string ascii_or_bytes_path(nb::handle obj, const char* name);
// A file name from the core as Python's os.fsdecode gives it: bytes that are not UTF-8 come back as
// lone surrogates, which os.fsencode (and every str argument here) turns back into the same bytes.
nb::object fs_str(std::string_view path);
// Text for people (log lines, messages) that may quote such a name: bytes that are not UTF-8 are
// shown as \x escapes instead of failing the conversion.
nb::object text_str(std::string_view text);
// Truth value, like Python's bool(obj).
bool bool_arg(nb::handle obj);
// Real number (float, or anything with __float__ / __index__), like float(obj) but TypeError for
// str; the caller narrows it (float parameters: values beyond the float range become +-inf).
double float_arg(nb::handle obj);
float single_arg(nb::handle obj);

template <class T> struct ctype_name;
template <> struct ctype_name<int32_t> { static constexpr const char* value = "int"; };
template <> struct ctype_name<int64_t> { static constexpr const char* value = "long"; };
template <> struct ctype_name<uint8_t> { static constexpr const char* value = "uint8_t"; };
template <> struct ctype_name<uint16_t> { static constexpr const char* value = "uint16_t"; };
template <> struct ctype_name<uint32_t> { static constexpr const char* value = "uint32_t"; };
template <> struct ctype_name<uint64_t> { static constexpr const char* value = "uint64_t"; };
template <> struct ctype_name<float> { static constexpr const char* value = "float"; };
template <> struct ctype_name<double> { static constexpr const char* value = "double"; };

// A read-only (or writable) view of a one- or n-dimensional NumPy array argument, holding the
// buffer for as long as it lives. Element type and dimensions are checked at construction.
template <class T>
class ArrayArg {
public:
    ArrayArg() = default;
    ArrayArg(const ArrayArg&) = delete;
    ArrayArg& operator=(const ArrayArg&) = delete;
    ArrayArg(ArrayArg&& o) noexcept;
    ArrayArg& operator=(ArrayArg&& o) noexcept;
    ~ArrayArg();

    bool is_none() const { return !held_; }
    const T* data() const { return static_cast<const T*>(view_.buf); }
    T* mutable_data() const { return static_cast<T*>(view_.buf); }
    size_t size() const { return held_ ? static_cast<size_t>(view_.len) / sizeof(T) : 0; }
    size_t shape(int i) const { return static_cast<size_t>(view_.shape[i]); }
    nb::handle object() const { return owner_; }

    // Implementation detail used by array_arg.
    Py_buffer view_{};
    bool held_ = false;
    nb::object owner_;
};

struct ArrayOptions {
    int ndim = 1;
    bool writable = false;
    // true: a non-contiguous array raises ValueError; false: it is copied to a contiguous one.
    bool require_contiguous = false;
    // true: None gives an empty view (is_none()); false: None raises TypeError.
    bool allow_none = false;
};

// `obj` must be a numpy.ndarray (subclasses accepted) with element type T and `ndim` dimensions.
template <class T>
ArrayArg<T> array_arg(nb::handle obj, const char* name, ArrayOptions opts = {});

}  // namespace tesko::py
