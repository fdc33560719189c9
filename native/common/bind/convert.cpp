/*
 * Converts Python arguments to fixed-width C++ values with the package's own error messages, and
 * wraps NumPy arrays as held buffer views. Every failure sets a Python exception and then throws
 * nb::python_error, so nanobind finds the error already pending. array_arg checks an array in two
 * stages. It first reads dtype attributes through Python (kind, itemsize, byte order, contiguity),
 * then checks the buffer protocol's own format string. The resulting ArrayArg keeps both the
 * buffer and the array object alive until it is destroyed or moved from. The templates are
 * explicitly instantiated here only for the listed element types.
 */
#include "common/bind/convert.hpp"

#include <bit>
#include <limits>
#include <type_traits>
#include <utility>

namespace tesko::py {

namespace {

nb::handle numpy_ndarray() {
    // The numpy.ndarray class is imported on the first call and cached in a function-local static.
    static nb::object cls = nb::module_::import_("numpy").attr("ndarray");
    return cls;
}

// Each %.200s truncates its inserted string to 200 characters.
[[noreturn]] void raise_type(nb::handle obj, const char* expected, const char* name) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(obj.ptr())->tp_name);
    throw nb::python_error();
}

[[noreturn]] void raise_overflow(bool negative, const char* ctype) {
    if (negative)
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", ctype);
    else
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", ctype);
    throw nb::python_error();
}

// Buffer-format kind and size for the element types we accept.
template <class T> constexpr char kind_of() {
    // These are the NumPy dtype.kind letters that array_arg compares against.
    if constexpr (std::is_floating_point_v<T>) return 'f';
    else if constexpr (std::is_signed_v<T>) return 'i';
    else return 'u';
}

// Prefixes of a buffer format that still mean this machine's byte order.
bool native_order_prefix(char c) {
    if (c == '@' || c == '=') return true;
    // '<' means native order only on little-endian machines, while '>' and '!' (network order)
    // mean native order only on big-endian ones.
    if constexpr (std::endian::native == std::endian::little) return c == '<';
    else return c == '>' || c == '!';
}

bool format_matches(const char* fmt, char kind, size_t itemsize, size_t want) {
    // A buffer without a format string is treated as unsigned bytes, so it matches only when
    // one-byte unsigned elements are wanted.
    if (!fmt) return kind == 'u' && want == 1 && itemsize == 1;
    while (native_order_prefix(*fmt)) ++fmt;
    // After the order prefixes, exactly one character must remain. The width comes from itemsize,
    // not from the letter. For example, "<I" with itemsize 4 passes for uint32_t on little-endian,
    // and "L" with itemsize 8 passes for uint64_t. "2I" and "" are rejected.
    if (itemsize != want || fmt[0] == 0 || fmt[1] != 0) return false;
    char c = fmt[0];
    switch (kind) {
        case 'u': return c == 'B' || c == 'H' || c == 'I' || c == 'L' || c == 'Q';
        case 'i': return c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q';
        case 'f': return c == 'f' || c == 'd';
    }
    return false;
}

}  // namespace

void check_type(nb::handle obj, nb::handle type, const char* expected, const char* name) {
    if (obj.is_none()) return;
    int ok = PyObject_IsInstance(obj.ptr(), type.ptr());
    // PyObject_IsInstance returns -1 when the check itself raised, for example from a custom
    // __instancecheck__.
    if (ok < 0) throw nb::python_error();
    if (!ok) raise_type(obj, expected, name);
}

std::optional<std::string> opt_str(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr())) raise_type(obj, "str", name);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
    // The explicit length keeps embedded NUL characters in the result.
    if (s) return std::string(s, static_cast<size_t>(n));
    // Text with lone surrogates: a file name os.fsdecode made of bytes that are not UTF-8. The
    // file system encoding (surrogateescape) gives the original bytes back, as os.fsencode does.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    // The encode call returns a new reference, which steal takes over; a null result means it
    // raised.
    nb::object bytes = nb::steal(PyUnicode_EncodeFSDefault(obj.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string str_arg(nb::handle obj, const char* name) {
    auto s = opt_str(obj, name);
    // opt_str has already raised for every non-str type, so only None reaches here.
    if (!s) {
        PyErr_Format(PyExc_TypeError, "expected str, got NoneType (argument '%.200s')", name);
        throw nb::python_error();
    }
    return *s;
}

void check_list(nb::handle obj, const char* name) {
    if (!obj.is_none() && !PyList_Check(obj.ptr())) raise_type(obj, "list", name);
}

void check_dict(nb::handle obj, const char* name) {
    if (!obj.is_none() && !PyDict_Check(obj.ptr())) raise_type(obj, "dict", name);
}

template <class T>
T int_arg(nb::handle obj) {
    const char* ctype = ctype_name<T>::value;
    // PyNumber_Index accepts int and objects with __index__; a float or a str raises TypeError
    // here.
    nb::object idx = nb::steal(PyNumber_Index(obj.ptr()));
    if (!idx.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // PyLong_AsLongLongAndOverflow also returns -1 when the value is out of long long range, but
    // it sets only the overflow flag then. An error is real only when it is pending.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if constexpr (std::is_signed_v<T>) {
        // Signed targets always get the "too large" message, even for negative values. For
        // example, -3000000000 passed as int32_t reports "value too large to convert to int".
        if (overflow != 0 || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            raise_overflow(false, ctype);
        return static_cast<T>(v);
    } else {
        // For example, -1 passed as uint16_t gives "can't convert negative value to uint16_t".
        if (overflow < 0 || (overflow == 0 && v < 0)) raise_overflow(true, ctype);
        unsigned long long u;
        // Values above LLONG_MAX are retried as unsigned long long; anything beyond 2**64 - 1
        // fails there and is reported as too large.
        if (overflow > 0) {
            u = PyLong_AsUnsignedLongLong(idx.ptr());
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                raise_overflow(false, ctype);
            }
        } else {
            u = static_cast<unsigned long long>(v);
        }
        // For example, 70000 passed as uint16_t fails here.
        if (u > std::numeric_limits<T>::max()) raise_overflow(false, ctype);
        return static_cast<T>(u);
    }
}

// Only these widths exist, so using int_arg with any other T fails at link time.
template int32_t int_arg<int32_t>(nb::handle);
template int64_t int_arg<int64_t>(nb::handle);
template uint16_t int_arg<uint16_t>(nb::handle);
template uint32_t int_arg<uint32_t>(nb::handle);
template uint64_t int_arg<uint64_t>(nb::handle);
template uint8_t int_arg<uint8_t>(nb::handle);

bool bool_arg(nb::handle obj) {
    // This follows Python's truth rules, through __bool__ and then __len__; an exception raised by
    // either comes back as -1.
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

double float_arg(nb::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    // A real value of -1.0 is returned normally; only -1.0 with a pending error is a failure.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

float single_arg(nb::handle obj) {
    const double v = float_arg(obj);
    // Out-of-range narrowing is undefined; a finite double beyond the float range is +-inf here.
    if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

template <class T>
ArrayArg<T>::ArrayArg(ArrayArg&& o) noexcept
    : view_(o.view_), held_(std::exchange(o.held_, false)), owner_(std::move(o.owner_)) {}

template <class T>
ArrayArg<T>& ArrayArg<T>::operator=(ArrayArg&& o) noexcept {
    if (this != &o) {
        // The buffer this object already holds is released before it is overwritten.
        if (held_) PyBuffer_Release(&view_);
        view_ = o.view_;
        held_ = std::exchange(o.held_, false);
        owner_ = std::move(o.owner_);
    }
    return *this;
}

template <class T>
ArrayArg<T>::~ArrayArg() {
    if (held_) PyBuffer_Release(&view_);
}

template <class T>
ArrayArg<T> array_arg(nb::handle obj, const char* name, ArrayOptions opts) {
    ArrayArg<T> out;
    if (obj.is_none()) {
        if (opts.allow_none) return out;
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' must be a numpy.ndarray, not None", name);
        throw nb::python_error();
    }
    int is_arr = PyObject_IsInstance(obj.ptr(), numpy_ndarray().ptr());
    if (is_arr < 0) throw nb::python_error();
    if (!is_arr) raise_type(obj, "numpy.ndarray", name);

    // A new reference is taken so that arr can later be replaced by a contiguous copy.
    nb::object arr = nb::borrow(obj);
    int ndim = nb::cast<int>(arr.attr("ndim"));
    if (ndim != opts.ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     opts.ndim, ndim);
        throw nb::python_error();
    }
    nb::object dtype = arr.attr("dtype");
    nb::str kind = nb::str(dtype.attr("kind"));
    size_t itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    char want_kind = kind_of<T>();
    const char* k = kind.c_str();
    // NumPy bool arrays (kind 'b') are accepted wherever a one-byte unsigned element is wanted.
    bool kind_ok = (k[0] == want_kind) || (want_kind == 'u' && sizeof(T) == 1 && k[0] == 'b');
    // The width must match exactly. For example, an int64 array passed for int32_t is rejected.
    if (!kind_ok || itemsize != sizeof(T)) {
        nb::str got = nb::str(dtype.attr("name"));
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s' (argument '%.200s')",
                     ctype_name<T>::value, got.c_str(), name);
        throw nb::python_error();
    }
    // A swapped array would be read as raw bytes and give silently wrong values.
    if (!nb::cast<bool>(dtype.attr("isnative"))) {
        nb::str got = nb::str(dtype.attr("str"));
        PyErr_Format(PyExc_ValueError,
                     "Buffer has non-native byte order, expected '%s' but got '%s' (argument '%.200s')",
                     ctype_name<T>::value, got.c_str(), name);
        throw nb::python_error();
    }
    bool contiguous = nb::cast<bool>(arr.attr("flags").attr("c_contiguous"));
    if (!contiguous) {
        // A writable argument cannot be copied, because writes into the copy would not reach the
        // caller's array.
        if (opts.require_contiguous || opts.writable) {
            PyErr_Format(PyExc_ValueError, "Argument '%.200s' must be a C-contiguous array", name);
            throw nb::python_error();
        }
        // The copy replaces arr, and owner_ keeps the copy alive for as long as the view lives.
        arr = nb::module_::import_("numpy").attr("ascontiguousarray")(arr);
    }
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (opts.writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(arr.ptr(), &out.view_, flags) != 0) throw nb::python_error();
    // held_ is set right after acquiring the buffer, so the throw below releases it through out's
    // destructor.
    out.held_ = true;
    out.owner_ = arr;
    // This second check uses the buffer's own format string. Any one-byte element is let through,
    // which covers bool's '?' format.
    if (!format_matches(out.view_.format, want_kind, static_cast<size_t>(out.view_.itemsize), sizeof(T)) &&
        !(sizeof(T) == 1 && out.view_.itemsize == 1)) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' (argument '%.200s')",
                     ctype_name<T>::value, name);
        throw nb::python_error();
    }
    return out;
}

#define TESKO_ARRAY_ARG(T)                                                           \
    template class ArrayArg<T>;                                                      \
    template ArrayArg<T> array_arg<T>(nb::handle, const char*, ArrayOptions);
TESKO_ARRAY_ARG(uint8_t)
TESKO_ARRAY_ARG(uint16_t)
TESKO_ARRAY_ARG(uint32_t)
TESKO_ARRAY_ARG(uint64_t)
TESKO_ARRAY_ARG(int32_t)
TESKO_ARRAY_ARG(int64_t)
TESKO_ARRAY_ARG(float)
TESKO_ARRAY_ARG(double)
#undef TESKO_ARRAY_ARG

nb::object fs_str(std::string_view path) {
    // The file system encoding maps undecodable bytes to lone surrogates; a null result means the
    // decoder raised.
    nb::object s = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

nb::object text_str(std::string_view text) {
    nb::object s =
        nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

std::string ascii_or_bytes_path(nb::handle obj, const char* name) {
    // Bytes are taken unchanged, with no ASCII check.
    if (PyBytes_Check(obj.ptr()))
        return std::string(PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr())));
    return ascii_path(obj, name);
}

std::string ascii_path(nb::handle obj, const char* name) {
    // opt_str raises TypeError for any non-str value, so only None reaches this AttributeError.
    if (!opt_str(obj, name)) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'encode'");
        throw nb::python_error();
    }
    // A non-ASCII name, including one with lone surrogates, raises UnicodeEncodeError here.
    nb::object bytes = nb::steal(PyUnicode_AsASCIIString(obj.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

template <class T>
T int_of(nb::handle obj) {
    // This is Python's int(obj): "12" parses as 12 and 3.9 truncates to 3. int_arg then applies
    // the range checks.
    nb::object value = nb::steal(PyNumber_Long(obj.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    return int_arg<T>(value);
}

template uint16_t int_of<uint16_t>(nb::handle);

}  // namespace tesko::py
