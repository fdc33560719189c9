// The JSON of the core (JsonValue, json_reader) and Python: limits and errors as json.loads has them
// where it is called, and conversions of values both ways as json.loads and json.dumps make them.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

#include "common/json_reader.hpp"
#include "common/json_value.hpp"

namespace tesko::py {

namespace nb = nanobind;

// The nesting json.loads, called from here, accepts before RecursionError (measured on the
// interpreter's recursion counter), and sys.get_int_max_str_digits().
JsonLimits json_limits();

// Raises what json.loads raises on `doc` for each error of parse_json: json.JSONDecodeError (its
// doc, pos, lineno and colno), RecursionError, or the ValueError of int() for a long literal.
[[noreturn]] void raise_json_error(const JsonSyntaxError& e, const std::string& doc);
[[noreturn]] void raise_json_error(const JsonTooDeep& e);
[[noreturn]] void raise_json_error(const JsonIntTooLong& e);

// The result of `read`, which parses `doc` with parse_json, raising what json.loads raises on `doc`
// for its errors.
template <class Read>
auto raising_json_errors(const std::string& doc, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const JsonSyntaxError& e) {
        raise_json_error(e, doc);
    } catch (const JsonTooDeep& e) {
        raise_json_error(e);
    } catch (const JsonIntTooLong& e) {
        raise_json_error(e);
    }
}

// The Python object json.loads gives for the value (dict, list, str, int, float, bool, None).
nb::object to_python(const JsonValue& v);
// repr() of that object.
std::string python_repr(const JsonValue& v);

// The value json.dumps would write for `obj`, with its errors: TypeError for what JSON cannot hold
// ("Object of type X is not JSON serializable", "keys must be str, int, float, bool or None, not X"),
// ValueError "Circular reference detected".
JsonValue from_python(nb::handle obj);

}  // namespace tesko::py
