/*
 * Renders exceptions and type names as strings and writes text to Python's standard streams or
 * straight to the stdout descriptor. Each helper clears the errors it raises itself. Where a
 * KeepPendingError is held, an exception already pending before the call is left as it was, so
 * these can run on error paths. A process-wide atomic switch decides whether write_diagnostic
 * writes anything.
 */
#include "text.hpp"

#include "compat.hpp"
#include "texts.hpp"

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace py {

namespace {
// Text of a str object, or nullopt-like empty with ok=false when it cannot be encoded.
bool utf8_of(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    // Fails for strings that cannot be encoded, such as those holding lone surrogates; clearing
    // the error lets callers fall back to other text.
    if (p == nullptr) {
        PyErr_Clear();
        return false;
    }
    // The explicit length keeps embedded NUL bytes that a C-string copy would cut off.
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}
}  // namespace

std::string exception_text(PyObject* exc) {
    std::string name;
    PyObject* qual = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__");
    // A missing, non-str or unencodable __qualname__ falls back to tp_name.
    if (qual == nullptr || !PyUnicode_Check(qual) || !utf8_of(qual, name)) {
        PyErr_Clear();
        name = Py_TYPE(exc)->tp_name;
    }
    Py_XDECREF(qual);
    std::string text;
    PyObject* s = PyObject_Str(exc);
    if (s == nullptr || !utf8_of(s, text)) {
        PyErr_Clear();
        text = texts::kExceptionStrFailed;
    }
    Py_XDECREF(s);
    // For example, ValueError("bad") gives "ValueError: bad".
    return fmt(texts::kExceptionText, name, text);
}

Ref take_exception() { return Ref::steal(get_raised_exception()); }

void print_exception(PyObject* exc) {
    KeepPendingError keep;
    display_exception(exc);
    // Clears whatever the display itself raised, before keep goes out of scope.
    PyErr_Clear();
}

std::string type_name(PyObject* obj) {
    std::string name;
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
    if (n == nullptr || !PyUnicode_Check(n) || !utf8_of(n, name)) {
        PyErr_Clear();
        name = texts::kUnknownTypeName;
    }
    Py_XDECREF(n);
    return name;
}

void write_stderr(std::string_view text) {
    KeepPendingError keep;
    bool written = false;
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    if (stream != nullptr && stream != Py_None) {
        // "replace" turns invalid UTF-8 into U+FFFD, so malformed input still gets written.
        PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (s != nullptr) {
            PyObject* r = PyObject_CallMethod(stream, "write", "O", s);
            written = r != nullptr;
            Py_XDECREF(r);
            Py_DECREF(s);
        }
        if (written) {
            PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
            Py_XDECREF(r);
        }
        // Drops errors from decoding, write or flush, so only a kept exception remains pending.
        PyErr_Clear();
    }
    // Reached when there is no sys.stderr, it is None, or decoding or write failed.
    if (!written) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

namespace {
// Relaxed order is enough because the flag guards no other data. It starts enabled.
std::atomic<bool> diagnostics{true};
}  // namespace

bool diagnostics_enabled() noexcept { return diagnostics.load(std::memory_order_relaxed); }

// Returning the old value lets a caller restore the switch afterwards.
bool set_diagnostics(bool enabled) noexcept { return diagnostics.exchange(enabled, std::memory_order_relaxed); }

void write_diagnostic(std::string_view text) {
    if (diagnostics_enabled()) write_stderr(text);
}

void write_stdout_fd(std::string_view text) {
    // Python's own buffered stdout may hold earlier output; flush it so lines keep their order.
    {
        KeepPendingError keep;
        PyObject* stream = PySys_GetObject("stdout");
        if (stream != nullptr && stream != Py_None) {
            PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
            Py_XDECREF(r);
            PyErr_Clear();
        }
    }
    const char* p = text.data();
    std::size_t left = text.size();
    // Loops over partial writes and retries on EINTR. Any other error stops the loop, and the rest
    // of the text is not written.
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace py
