/*
 * Turns the package's C++ exceptions into Python exceptions and sets up each extension module.
 * init_module registers translate with nanobind. translate rethrows the pending exception and maps
 * the error classes of common/errors.hpp onto Python types. It prefers tesko.errors.FileError and
 * IndexCorruptError and falls back to the built-in OSError or ValueError when those cannot be
 * imported or built. Messages are decoded as UTF-8 with backslash escapes, and file names with the
 * file system encoding. init_module also warns when the running Python's major.minor version
 * differs from the one the module was built for.
 */
#include "common/bind/module_support.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/errors.hpp"

namespace tesko::py {

namespace {

// PyErr_SetString, for messages that may quote file names that are not UTF-8 (\x escapes then).
PyObject* readable(const char* message) {
    // The result is a new reference, or null with the decoding error pending.
    return PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
}

PyObject* fs_name(const std::string& path) {
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

void set_error(PyObject* type, const char* message) {
    PyObject* text = readable(message);
    // If decoding fails, its error is left pending in place of the intended one.
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void set_named_os_error(const OSError& e) {
    PyObject* errors = PyImport_ImportModule("tesko.errors");
    PyObject* cls = errors ? PyObject_GetAttrString(errors, "FileError") : nullptr;
    Py_XDECREF(errors);
    PyObject* filename = fs_name(e.filename);
    PyObject* message = readable(e.what());
    // "OiO" passes the message object, errno as an int and the filename object as positional
    // arguments.
    PyObject* err = cls && filename && message
                        ? PyObject_CallFunction(cls, "OiO", message, e.error_number, filename)
                        : nullptr;
    if (err) {
        // Raising with the instance's own type keeps the instance itself as the exception value.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err)), err);
        Py_DECREF(err);
    } else {
        // This discards any pending import, attribute, decoding or call error before the built-in
        // OSError fallback is raised.
        PyErr_Clear();
        set_error(PyExc_OSError, e.what());
    }
    Py_XDECREF(cls);
    Py_XDECREF(filename);
    Py_XDECREF(message);
}

// tesko.errors.IndexCorruptError(message, filename=..., bucket=...); a plain ValueError when the
// Python package cannot be imported (the extension loaded on its own).
void set_corrupt_index(const CorruptIndex& e) {
    PyObject* errors = PyImport_ImportModule("tesko.errors");
    PyObject* cls = errors ? PyObject_GetAttrString(errors, "IndexCorruptError") : nullptr;
    Py_XDECREF(errors);
    PyObject* filename = fs_name(e.file);
    PyObject* err = nullptr;
    if (cls && filename) {
        // "N" steals the reference that readable returns; if readable returned null, the tuple is
        // not built and args is null.
        PyObject* args = Py_BuildValue("(N)", readable(e.what()));
        // The bucket is passed as a Python int converted from long long.
        PyObject* kwargs = Py_BuildValue("{sOsL}", "filename", filename, "bucket", static_cast<long long>(e.bucket));
        if (args && kwargs) err = PyObject_Call(cls, args, kwargs);
        Py_XDECREF(args);
        Py_XDECREF(kwargs);
    }
    if (err) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err)), err);
        Py_DECREF(err);
    } else {
        PyErr_Clear();
        set_error(PyExc_ValueError, e.what());
    }
    Py_XDECREF(cls);
    Py_XDECREF(filename);
}

void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const OSError& e) {
        // For example, "Cannot open output" with errno 2 becomes FileError. A message already
        // starting "[Errno " instead goes to the branch below, where Python picks
        // FileNotFoundError for errno 2.
        if (e.error_number != 0 && std::strncmp(e.what(), "[Errno ", 7) != 0) {
            // A message of its own ("Cannot open output"): tesko.errors.FileError keeps it as the
            // text and carries errno and the file as attributes, so callers can name the file.
            set_named_os_error(e);
        } else if (e.error_number != 0) {
            // OSError(errno, strerror, filename) picks the subclass for errno, as os does.
            nb::object filename = nb::steal(PyUnicode_DecodeFSDefaultAndSize(
                e.filename.data(), static_cast<Py_ssize_t>(e.filename.size())));
            // If the name cannot be decoded, the decoding error stays pending as the raised
            // exception.
            if (!filename.is_valid()) return;
            // PyErr_SetFromErrnoWithFilenameObject reads the global errno, so errno must be set
            // just before the call.
            errno = e.error_number;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
        } else if (dynamic_cast<const FileNotFoundError*>(&e)) {
            set_error(PyExc_FileNotFoundError, e.what());
        } else {
            set_error(PyExc_OSError, e.what());
        }
    } catch (const CorruptIndex& e) {
        set_corrupt_index(e);
    } catch (const ValueError& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const KeyError& e) {
        set_error(PyExc_KeyError, e.what());
    } catch (const OverflowError& e) {
        set_error(PyExc_OverflowError, e.what());
    } catch (const RuntimeError& e) {
        set_error(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc&) {
        // PyErr_NoMemory raises MemoryError; an exception of any type not caught here leaves this
        // function unhandled.
        PyErr_NoMemory();  // no message
    }
}

}  // namespace

void init_module(nb::module_& m, const char* module_name, int built_major, int built_minor) {
    (void)m;
    nb::object sys = nb::module_::import_("sys");
    int major = nb::cast<int>(sys.attr("version_info")[0]);
    int minor = nb::cast<int>(sys.attr("version_info")[1]);
    if (major != built_major || minor != built_minor) {
        std::string msg = "compile time Python version " + std::to_string(built_major) + "." +
                          std::to_string(built_minor) + " of module '" + module_name +
                          "' does not match runtime version " + std::to_string(major) + "." +
                          std::to_string(minor);
        // PyErr_WarnEx returns -1 when a warnings filter turns the warning into an error, which is
        // then raised from import.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw nb::python_error();
    }
    static bool registered = false;  // per shared object: each module carries its own copy
    if (!registered) {
        // Registration happens once per shared object, even if init_module is called more than
        // once.
        nb::register_exception_translator(translate);
        registered = true;
    }
}

}  // namespace tesko::py
