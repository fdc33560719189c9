// Typed binding parameters: each wrapper below names a parameter's Python type, and its nanobind
// type caster does the strict conversion of convert.hpp, so that a binding declares a parameter once
// (C++ type + nb::arg("name") = default) and nanobind renders the signature from it.
//
// Conversion happens when nanobind matches the call, in parameter order, as a typed parameter of
// the library's contract is checked on entry. Casters never decline a value (that would end in
// nanobind's "incompatible function arguments"): they raise the package's own errors instead.
//
// None: parameters typed str, list, dict, a class or a path let None through the type check (the
// signature shows "T | None"); the later use raises its documented error. Integer, float and array
// parameters refuse None when nanobind matches the call; OptInt and arrays declared with
// allow_none take it.
#pragma once
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bind/convert.hpp"

namespace tesko::py {

namespace nb = nanobind;

// A string literal as a template argument: a parameter's name, or a Python type as stubs spell it.
template <size_t N>
struct Text {
    char s[N];
    constexpr Text(const char (&a)[N]) { std::copy_n(a, N, s); }
};

// str; None passes the type check, and using the value then raises
// "expected str, got NoneType (argument '<name>')".
template <Text Name>
struct Str {
    std::optional<std::string> value;
    const std::string& get() const {
        if (!value) {
            PyErr_Format(PyExc_TypeError, "expected str, got NoneType (argument '%.200s')", Name.s);
            throw nb::python_error();
        }
        return *value;
    }
    operator const std::string&() const { return get(); }
};

// str, kept as the object itself (for the Python calls it goes on to); None passes.
template <Text Name>
struct StrObj {
    nb::handle obj;
};

// str or None (std::nullopt).
template <Text Name>
struct OptStr {
    std::optional<std::string> value;
};

// list / dict: type check only, None passes. Type is how the signature shows the contents.
template <Text Name, Text Type = "list">
struct List {
    nb::handle obj;
    bool is_none() const { return obj.is_none(); }
};

template <Text Name, Text Type = "dict">
struct Dict {
    nb::handle obj;
    bool is_none() const { return obj.is_none(); }
};

// Integer of a fixed width (int32_t, int64_t, uint8_t ... uint64_t): OverflowError out of range.
template <class T>
struct Int {
    T value{};
    operator T() const { return value; }
};

// The same, or None (std::nullopt).
template <class T>
struct OptInt {
    std::optional<T> value;
};

// Truth value, like bool(obj); None is false.
struct Bool {
    bool value = false;
    operator bool() const { return value; }
};

// Real number (float(obj), TypeError for str); Single narrows to float (beyond its range: +-inf).
struct Float {
    double value = 0;
    operator double() const { return value; }
};
struct Single {
    float value = 0;
    operator float() const { return value; }
};

// NumPy array of element type T checked as array_arg does (Opts: dimensions, writable, contiguous,
// None allowed).
template <class T, Text Name, ArrayOptions Opts = ArrayOptions{}>
struct Array : ArrayArg<T> {};

// An instance of a bound class C (subclasses accepted), for which class_text<C> gives the name the
// signature shows and the one the incorrect-type message expects. None passes the type check when
// NoneOk; get() then fails as casting None to C& does.
template <class C>
struct class_text;

template <class C, Text Name, bool NoneOk = false>
struct Instance {
    nb::handle obj;
    C& get() const { return nb::cast<C&>(obj); }
    C& operator*() const { return get(); }
    C* operator->() const { return &get(); }
};

// A file name encoded when the binding uses it (get()), as str.encode("ascii") would: TypeError for
// other types, AttributeError for None, UnicodeEncodeError for non-ASCII text. BytesOk: bytes (what
// os.fsencode gives) are taken as they are.
template <Text Name, bool BytesOk = false>
struct AsciiPath {
    nb::handle obj;
    std::string get() const { return BytesOk ? ascii_or_bytes_path(obj, Name.s) : ascii_path(obj, Name.s); }
};

// Any object but None, used by the binding as it is; the signature shows it as Type.
template <Text Type>
struct Obj {
    nb::object obj;
};

// The same, or None (obj is None then).
template <Text Type>
struct OptObj {
    nb::handle obj;
    bool is_none() const { return obj.is_none(); }
};

// A result the binding builds itself, shown in the signature as Type.
template <Text Type>
struct Py {
    Py() = default;
    Py(nb::object o) : obj(std::move(o)) {}
    nb::object obj;
};

template <class T> struct numpy_text;
template <> struct numpy_text<uint8_t> { static constexpr char value[] = "numpy.typing.NDArray[numpy.uint8]"; };
template <> struct numpy_text<uint16_t> { static constexpr char value[] = "numpy.typing.NDArray[numpy.uint16]"; };
template <> struct numpy_text<uint32_t> { static constexpr char value[] = "numpy.typing.NDArray[numpy.uint32]"; };
template <> struct numpy_text<uint64_t> { static constexpr char value[] = "numpy.typing.NDArray[numpy.uint64]"; };
template <> struct numpy_text<int32_t> { static constexpr char value[] = "numpy.typing.NDArray[numpy.int32]"; };
template <> struct numpy_text<int64_t> { static constexpr char value[] = "numpy.typing.NDArray[numpy.int64]"; };
template <> struct numpy_text<float> { static constexpr char value[] = "numpy.typing.NDArray[numpy.float32]"; };
template <> struct numpy_text<double> { static constexpr char value[] = "numpy.typing.NDArray[numpy.float64]"; };

}  // namespace tesko::py

namespace nanobind::detail {

// Parameters whose type check lets None through: nanobind passes None to their casters.
template <tesko::py::Text N> struct has_arg_defaults<tesko::py::Str<N>> : std::true_type {};
template <tesko::py::Text N> struct has_arg_defaults<tesko::py::OptStr<N>> : std::true_type {};
template <tesko::py::Text N> struct has_arg_defaults<tesko::py::StrObj<N>> : std::true_type {};
template <tesko::py::Text N, tesko::py::Text T> struct has_arg_defaults<tesko::py::List<N, T>> : std::true_type {};
template <tesko::py::Text N, tesko::py::Text T> struct has_arg_defaults<tesko::py::Dict<N, T>> : std::true_type {};
template <class T> struct has_arg_defaults<tesko::py::OptInt<T>> : std::true_type {};
template <> struct has_arg_defaults<tesko::py::Bool> : std::true_type {};
template <class T, tesko::py::Text N, tesko::py::ArrayOptions O>
struct has_arg_defaults<tesko::py::Array<T, N, O>> : std::bool_constant<O.allow_none> {};
template <class C, tesko::py::Text N, bool NoneOk>
struct has_arg_defaults<tesko::py::Instance<C, N, NoneOk>> : std::bool_constant<NoneOk> {};
template <tesko::py::Text N, bool B> struct has_arg_defaults<tesko::py::AsciiPath<N, B>> : std::true_type {};
template <tesko::py::Text T> struct has_arg_defaults<tesko::py::OptObj<T>> : std::true_type {};

template <tesko::py::Text N>
struct type_caster<tesko::py::Str<N>> {
    NB_TYPE_CASTER(tesko::py::Str<N>, const_name("str"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tesko::py::opt_str(src, N.s);
        return true;
    }
};

template <tesko::py::Text N>
struct type_caster<tesko::py::OptStr<N>> {
    NB_TYPE_CASTER(tesko::py::OptStr<N>, const_name("str"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tesko::py::opt_str(src, N.s);
        return true;
    }
};

template <tesko::py::Text N>
struct type_caster<tesko::py::StrObj<N>> {
    NB_TYPE_CASTER(tesko::py::StrObj<N>, const_name("str"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        tesko::py::check_type(src, reinterpret_cast<PyObject*>(&PyUnicode_Type), "str", N.s);
        value.obj = src;
        return true;
    }
};

template <tesko::py::Text N, tesko::py::Text T>
struct type_caster<tesko::py::List<N, T>> {
    using Self = tesko::py::List<N, T>;
    NB_TYPE_CASTER(Self, const_name(T.s))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        tesko::py::check_list(src, N.s);
        value.obj = src;
        return true;
    }
};

template <tesko::py::Text N, tesko::py::Text T>
struct type_caster<tesko::py::Dict<N, T>> {
    using Self = tesko::py::Dict<N, T>;
    NB_TYPE_CASTER(Self, const_name(T.s))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        tesko::py::check_dict(src, N.s);
        value.obj = src;
        return true;
    }
};

template <class T>
struct type_caster<tesko::py::Int<T>> {
    NB_TYPE_CASTER(tesko::py::Int<T>, const_name("int"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tesko::py::int_arg<T>(src);
        return true;
    }
};

template <class T>
struct type_caster<tesko::py::OptInt<T>> {
    NB_TYPE_CASTER(tesko::py::OptInt<T>, const_name("int"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        if (src.is_none()) value.value.reset();
        else value.value = tesko::py::int_arg<T>(src);
        return true;
    }
};

template <>
struct type_caster<tesko::py::Bool> {
    NB_TYPE_CASTER(tesko::py::Bool, const_name("bool"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tesko::py::bool_arg(src);
        return true;
    }
};

template <>
struct type_caster<tesko::py::Float> {
    NB_TYPE_CASTER(tesko::py::Float, const_name("float"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tesko::py::float_arg(src);
        return true;
    }
};

template <>
struct type_caster<tesko::py::Single> {
    NB_TYPE_CASTER(tesko::py::Single, const_name("float"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.value = tesko::py::single_arg(src);
        return true;
    }
};

template <class T, tesko::py::Text N, tesko::py::ArrayOptions O>
struct type_caster<tesko::py::Array<T, N, O>> {
    using Self = tesko::py::Array<T, N, O>;
    NB_TYPE_CASTER(Self, const_name(tesko::py::numpy_text<T>::value))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        static_cast<tesko::py::ArrayArg<T>&>(value) = tesko::py::array_arg<T>(src, N.s, O);
        return true;
    }
};

template <class C, tesko::py::Text N, bool NoneOk>
struct type_caster<tesko::py::Instance<C, N, NoneOk>> {
    using Self = tesko::py::Instance<C, N, NoneOk>;
    NB_TYPE_CASTER(Self, const_name(tesko::py::class_text<C>::shown))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        tesko::py::check_type(src, nanobind::type<C>(), tesko::py::class_text<C>::expected, N.s);
        value.obj = src;
        return true;
    }
};

template <tesko::py::Text N, bool B>
struct type_caster<tesko::py::AsciiPath<N, B>> {
    using Self = tesko::py::AsciiPath<N, B>;
    NB_TYPE_CASTER(Self, const_name<B>("str | bytes", "str"))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.obj = src;
        return true;
    }
};

template <tesko::py::Text T>
struct type_caster<tesko::py::Obj<T>> {
    NB_TYPE_CASTER(tesko::py::Obj<T>, const_name(T.s))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.obj = borrow(src);
        return true;
    }
};

template <tesko::py::Text T>
struct type_caster<tesko::py::OptObj<T>> {
    NB_TYPE_CASTER(tesko::py::OptObj<T>, const_name(T.s))
    bool from_python(handle src, uint8_t, cleanup_list*) {
        value.obj = src;
        return true;
    }
};

template <tesko::py::Text T>
struct type_caster<tesko::py::Py<T>> {
    NB_TYPE_CASTER(tesko::py::Py<T>, const_name(T.s))
    static handle from_cpp(const tesko::py::Py<T>& v, rv_policy, cleanup_list*) noexcept {
        return v.obj.inc_ref();
    }
};

}  // namespace nanobind::detail
