/*
 * Converts between the core's JsonValue and Python objects, matching json.loads and json.dumps.
 * to_python builds dicts, lists, ints, floats and strs from a parsed value. Encoder walks a Python
 * object into a JsonValue, raising json.dumps' TypeError and ValueError texts. json_limits
 * measures how deep json.loads could nest here by probing the interpreter's recursion counter. The
 * raise_json_error overloads turn each parser error into the exception json.loads would raise.
 */
#include "common/bind/py_json.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <vector>

namespace tesko::py {

namespace {

// Recursion-counter entries json.loads makes, called from a binding, before it meets the first
// container (its Python frames and the call of the C scanner); measured on CPython 3.11.
#if PY_VERSION_HEX >= 0x030C0000
constexpr size_t kLoadsEntries = 2;  // Python frames no longer count against the C recursion limit
#else
// Subtracted from the probed depth in json_limits.
constexpr size_t kLoadsEntries = 9;
#endif
// Caps the probe loop so it ends even when the recursion limit is very high.
constexpr size_t kProbeCeiling = 4096;

[[noreturn]] void raise_current() { throw nb::python_error(); }

// A null result means the C API has set a Python error; a non-null one is a new reference that the
// returned object takes over.
nb::object checked(PyObject* o) {
    if (!o) raise_current();
    return nb::steal(o);
}

std::string utf8_of(PyObject* str) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(str, &n);
    if (s) return std::string(s, static_cast<size_t>(n));
    PyErr_Clear();  // lone surrogates: kept as their 3-byte forms
    nb::object b = checked(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string type_name(PyObject* o) {
    nb::object name = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    nb::object s = checked(PyObject_Str(name.ptr()));
    return utf8_of(s.ptr());
}

// json's int.__repr__ (an int subclass is written as a plain int).
std::string int_text(PyObject* o) {
    nb::object s = checked(PyLong_Type.tp_repr(o));
    return utf8_of(s.ptr());
}

// json's float text: NaN and Infinity spelled as JavaScript does, float.__repr__ otherwise.
std::string float_text(PyObject* o) {
    const double d = PyFloat_AS_DOUBLE(o);
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    nb::object s = checked(PyFloat_Type.tp_repr(o));
    return utf8_of(s.ptr());
}

class Encoder {
public:
    JsonValue value(PyObject* o) {
        if (PyUnicode_Check(o)) return JsonValue::string(utf8_of(o));
        if (o == Py_None) return JsonValue();
        // Booleans are tested before PyLong_Check because bool is an int subclass; otherwise True
        // would be written through int's repr as 1.
        if (o == Py_True) return JsonValue::boolean(true);
        if (o == Py_False) return JsonValue::boolean(false);
        if (PyLong_Check(o)) return JsonValue::number(JsonValue::Kind::Int, int_text(o));
        if (PyFloat_Check(o)) return JsonValue::number(JsonValue::Kind::Float, float_text(o));
        if (PyList_Check(o) || PyTuple_Check(o)) return container(o, false);
        if (PyDict_Check(o)) return container(o, true);
        PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type_name(o).c_str());
        raise_current();
    }

private:
    std::vector<PyObject*> path_;  // the containers being written, for the circularity check

    JsonValue container(PyObject* o, bool dict) {
        JsonValue out = dict ? JsonValue::object() : JsonValue::array();
        // An empty container returns before the circularity check and the recursion counter, so it
        // never raises either error.
        const Py_ssize_t n = PyObject_Length(o);
        if (n < 0) raise_current();
        if (n == 0) return out;
        // path_ holds only the ancestors of the current value. A container reached twice through
        // siblings is written twice; only one nested inside itself is refused.
        for (PyObject* p : path_)
            if (p == o) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                raise_current();
            }
        // Nesting counts against the interpreter's recursion limit, so very deep input raises
        // RecursionError, as json.dumps does.
        if (Py_EnterRecursiveCall(" while calling a Python object")) raise_current();
        path_.push_back(o);
        try {
            // A dict is walked through its items() pairs, each read by index 0 and 1.
            nb::object it = checked(PyObject_GetIter(dict ? checked(PyObject_CallMethod(o, "items", nullptr)).ptr() : o));
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                nb::object item = nb::steal(raw);
                if (!dict) {
                    out.push(value(item.ptr()));
                    continue;
                }
                nb::object key = checked(PySequence_GetItem(item.ptr(), 0));
                nb::object val = checked(PySequence_GetItem(item.ptr(), 1));
                std::string k = key_text(key.ptr());
                out.set(std::move(k), value(val.ptr()));
            }
            // PyIter_Next returns null both at the end and on error; only a pending error tells
            // them apart.
            if (PyErr_Occurred()) raise_current();
        } catch (...) {
            path_.pop_back();
            Py_LeaveRecursiveCall();
            throw;
        }
        path_.pop_back();
        Py_LeaveRecursiveCall();
        return out;
    }

    static std::string key_text(PyObject* k) {
        if (PyUnicode_Check(k)) return utf8_of(k);
        if (PyFloat_Check(k)) return float_text(k);
        // Example: a key of True is written as "true", as json.dumps writes it.
        if (k == Py_True) return "true";
        if (k == Py_False) return "false";
        if (k == Py_None) return "null";
        if (PyLong_Check(k)) return int_text(k);
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", type_name(k).c_str());
        raise_current();
    }
};

}  // namespace

// Enters the recursion counter until it refuses or the ceiling is hit, then leaves it as many
// times as it entered. Example: with 990 successful entries before 3.12, max_depth is 990 - 9 =
// 981.
JsonLimits json_limits() {
    JsonLimits limits;
    size_t entered = 0;
    while (entered < kProbeCeiling && Py_EnterRecursiveCall("") == 0) ++entered;
    // An error is pending only when the counter refused; reaching the ceiling sets none.
    if (entered < kProbeCeiling) PyErr_Clear();
    for (size_t i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    limits.max_depth = entered > kLoadsEntries ? entered - kLoadsEntries : 0;
    limits.max_int_digits = 0;
    // max_int_digits stays 0 if the function is absent or its call fails.
    if (PyObject* get = PySys_GetObject("get_int_max_str_digits")) {  // borrowed; absent before 3.11
        PyObject* n = PyObject_CallNoArgs(get);
        const Py_ssize_t v = n ? PyLong_AsSsize_t(n) : -1;
        Py_XDECREF(n);
        if (v < 0) PyErr_Clear();
        else limits.max_int_digits = static_cast<size_t>(v);
    }
    return limits;
}

void raise_json_error(const JsonSyntaxError& e, const std::string& doc) {
    nb::object cls = nb::module_::import_("json").attr("JSONDecodeError");
    nb::object text = checked(PyUnicode_DecodeUTF8(doc.data(), static_cast<Py_ssize_t>(doc.size()), "surrogatepass"));
    // The exception gets the document as Python text plus the error's message and position, so
    // json.JSONDecodeError can derive lineno and colno.
    nb::object exc = cls(e.message, text, e.pos);
    PyErr_SetObject(cls.ptr(), exc.ptr());
    raise_current();
}

void raise_json_error(const JsonTooDeep& e) {
    PyErr_SetString(PyExc_RecursionError, e.what());
    raise_current();
}

void raise_json_error(const JsonIntTooLong& e) {
    // int() words the refusal; it cannot accept the literal the limit refused.
    if (PyObject* v = PyLong_FromString(e.literal.c_str(), nullptr, 10)) {
        Py_DECREF(v);
        PyErr_SetString(PyExc_ValueError, e.what());
    }
    raise_current();
}

nb::object to_python(const JsonValue& v) {
    using Kind = JsonValue::Kind;
    switch (v.kind()) {
        case Kind::Null: return nb::none();
        case Kind::False: return nb::bool_(false);
        case Kind::True: return nb::bool_(true);
        // Parsing the literal's text keeps integers of any length exactly.
        case Kind::Int: return checked(PyLong_FromString(v.text().c_str(), nullptr, 10));
        case Kind::Float: {
            nb::object s = checked(PyUnicode_FromStringAndSize(v.text().data(), static_cast<Py_ssize_t>(v.text().size())));
            // PyFloat_FromString also accepts the spellings NaN, Infinity and -Infinity.
            return checked(PyFloat_FromString(s.ptr()));
        }
        case Kind::String:
            // surrogatepass mirrors utf8_of, so lone surrogates survive a round trip.
            return checked(PyUnicode_DecodeUTF8(v.text().data(), static_cast<Py_ssize_t>(v.text().size()),
                                                "surrogatepass"));
        case Kind::Array: {
            nb::list out;
            for (const JsonValue& item : v.items()) out.append(to_python(item));
            return out;
        }
        case Kind::Object: {
            nb::dict out;
            // keys() and items() are parallel by index; when a key repeats, the later value
            // overwrites the earlier one, as json.loads does.
            for (size_t i = 0; i < v.items().size(); ++i) {
                const std::string& k = v.keys()[i];
                nb::object key = checked(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "surrogatepass"));
                out[key] = to_python(v.items()[i]);
            }
            return out;
        }
    }
    return nb::none();
}

std::string python_repr(const JsonValue& v) {
    nb::object r = checked(PyObject_Repr(to_python(v).ptr()));
    return utf8_of(r.ptr());
}

// A new Encoder per call starts with an empty path_.
JsonValue from_python(nb::handle obj) { return Encoder().value(obj.ptr()); }

}  // namespace tesko::py
