// Conversions between Python objects and the C++ types that method signatures use.
//
// `from_python<T>(obj)` converts one object or throws a py::error with the standard text
// "'{}' object cannot be converted to '{}'" (or an OverflowError for out-of-range integers). The
// argument parser wraps these texts as "argument '{}': {}"; code that converts values that are
// not arguments (dict keys, list elements) gets the bare text.
#pragma once

#include "text.hpp"
#include "texts.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace py {

// Converts Python objects to C++ values and back. `from_python<T>` hands each object to a
// `FromPython<T>` specialisation that checks its type and converts it; `to_python_value` overloads
// build new references from C++ results. A value of the wrong type goes through `conversion_error`
// as a TypeError. An integer outside T's range raises OverflowError. A failed CPython call throws
// `error_already_set` and leaves its own exception pending.
[[noreturn]] inline void conversion_error(PyObject* obj, std::string_view expected) {
    throw error(PyExc_TypeError, fmt(texts::kCannotConvert, type_name(obj), expected));
}

// Typed views on borrowed arguments. They only check the type; the object stays borrowed.
struct Dict {
    PyObject* obj;
};
struct List {
    PyObject* obj;
};
struct Tuple {
    PyObject* obj;
};

// Left undefined: a T with no specialisation below fails to compile rather than at run time.
template <class T>
struct FromPython;  // specialised below

template <class T>
T from_python(PyObject* obj) {
    return FromPython<T>::convert(obj);
}

template <>
struct FromPython<PyObject*> {
    static PyObject* convert(PyObject* obj) { return obj; }
};

template <>
struct FromPython<std::string_view> {
    static std::string_view convert(PyObject* obj) {
        if (!PyUnicode_Check(obj)) conversion_error(obj, "PyString");
        // Most texts are compact ASCII: their characters are their UTF-8 form.
        if (PyUnicode_IS_COMPACT_ASCII(obj))
            return {static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))};
        // Other strs use the UTF-8 copy that CPython caches on the object. A str holding lone
        // surrogates cannot be encoded, and its UnicodeEncodeError propagates.
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
        if (p == nullptr) throw error_already_set{};
        return {p, static_cast<std::size_t>(n)};
    }
};

template <>
struct FromPython<std::string> {
    static std::string convert(PyObject* obj) { return std::string(FromPython<std::string_view>::convert(obj)); }
};

template <>
struct FromPython<bool> {
    static bool convert(PyObject* obj) {
        // Only True and False are accepted; 1 or 0 raise TypeError.
        if (!PyBool_Check(obj)) conversion_error(obj, "PyBool");
        return obj == Py_True;
    }
};

template <>
struct FromPython<double> {
    static double convert(PyObject* obj) {
        // An int is accepted, and one too large for a double makes PyFloat_AsDouble raise
        // OverflowError, which propagates.
        if (!PyFloat_Check(obj) && !PyLong_Check(obj)) conversion_error(obj, "PyFloat");
        double v = PyFloat_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred()) throw error_already_set{};
        return v;
    }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct FromPython<T> {
    static T convert(PyObject* obj) {
        // Anything with __index__ is an integer to Python; floats and strings are not.
        Ref index = Ref::steal(PyNumber_Index(obj));
        if (!index) {
            // Only a TypeError from __index__ is reworded; any other error raised by a custom
            // __index__ propagates unchanged.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                throw error(PyExc_TypeError, fmt(texts::kNotAnInteger, type_name(obj)));
            }
            throw error_already_set{};
        }
        int overflow = 0;
        if constexpr (std::is_signed_v<T>) {
            long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw error_already_set{};
            // For example, 300 converted to std::int8_t fits a long long but exceeds 127, so it
            // raises OverflowError.
            if (overflow != 0 || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                throw error(PyExc_OverflowError, texts::kIntegerOutOfRange);
            return static_cast<T>(v);
        } else {
            long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            if (small == -1 && PyErr_Occurred()) throw error_already_set{};
            // overflow < 0 means below LLONG_MIN, so every negative input is reported as negative,
            // never as out of range.
            if (overflow < 0 || (overflow == 0 && small < 0))
                throw error(PyExc_OverflowError, texts::kNegativeToUnsigned);
            unsigned long long v =
                overflow == 0 ? static_cast<unsigned long long>(small) : PyLong_AsUnsignedLongLong(index.get());
            // A real ULLONG_MAX also returns this value, but no error is pending, so it is
            // accepted. 2**64 sets an OverflowError, which is replaced by the fixed text.
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                throw error(PyExc_OverflowError, texts::kIntegerOutOfRange);
            }
            // For example, 70000 converted to std::uint16_t passes the 64-bit checks and fails
            // here.
            if (v > std::numeric_limits<T>::max()) throw error(PyExc_OverflowError, texts::kIntegerOutOfRange);
            return static_cast<T>(v);
        }
    }
};

template <class T>
struct FromPython<std::optional<T>> {
    static std::optional<T> convert(PyObject* obj) {
        // None becomes an empty optional; any other object must convert as T.
        if (obj == Py_None) return std::nullopt;
        return FromPython<T>::convert(obj);
    }
};

template <>
struct FromPython<Dict> {
    static Dict convert(PyObject* obj) {
        if (!PyDict_Check(obj)) conversion_error(obj, "PyDict");
        return {obj};
    }
};

template <>
struct FromPython<List> {
    static List convert(PyObject* obj) {
        if (!PyList_Check(obj)) conversion_error(obj, "PyList");
        return {obj};
    }
};

template <>
struct FromPython<Tuple> {
    static Tuple convert(PyObject* obj) {
        if (!PyTuple_Check(obj)) conversion_error(obj, "PyTuple");
        return {obj};
    }
};

// ---- results ------------------------------------------------------------------------------

inline Ref to_python_value(Ref r) { return r; }
inline Ref to_python_value(bool b) { return boolean(b); }
inline Ref to_python_value(std::string_view s) { return str(s); }
inline Ref to_python_value(const std::string& s) { return str(s); }
inline Ref to_python_value(double d) { return check(PyFloat_FromDouble(d)); }
template <std::integral T>
requires(!std::same_as<T, bool>) Ref to_python_value(T v) {
    if constexpr (std::is_signed_v<T>)
        return check(PyLong_FromLongLong(v));
    else
        return check(PyLong_FromUnsignedLongLong(v));
}
template <class T>
Ref to_python_value(const std::optional<T>& v) {
    // An empty optional comes back to Python as None.
    return v ? to_python_value(*v) : none();
}

}  // namespace py
