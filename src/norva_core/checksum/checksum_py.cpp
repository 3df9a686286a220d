#include "checksum_py.hpp"

#include "blake2b.hpp"

namespace norva::checksum {

namespace {

// Add the UTF-8 bytes of repr(value), lone surrogates passed through as their three bytes (a
// repr escapes them, so only a value whose repr is not its type's own can hold one).
void add_repr(Blake2b& h, PyObject* value) {
    py::Ref text = py::check(PyObject_Repr(value));
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
        h.update(utf8, static_cast<std::size_t>(size));
        return;
    }
    PyErr_Clear();
    py::Ref bytes = py::check(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    h.update(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

long long version_sum(PyObject* chain, PyObject* version, PyObject* prev, PyObject* time, PyObject* process,
                      PyObject* tag, PyObject* delta) {
    Blake2b h(8);
    // repr(("v", chain, version, prev, time, process, tag)), field by field.
    h.update("('v', ", 6);
    PyObject* const fields[] = {chain, version, prev, time, process, tag};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) h.update(", ", 2);
        add_repr(h, fields[i]);
    }
    h.update(")", 1);
    Py_buffer view;
    if (PyObject_GetBuffer(delta, &view, PyBUF_SIMPLE) < 0) throw py::error_already_set{};
    h.update(view.buf, static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    std::uint8_t digest[8];
    h.digest(digest);
    std::uint64_t big_endian = 0;
    for (std::uint8_t byte : digest) big_endian = (big_endian << 8) | byte;
    return static_cast<long long>(big_endian);
}

}  // namespace

PyMethodDef version_sum_def() {
    return py::function<version_sum>("_version_sum(chain, version, prev, time, process, tag, delta)");
}

}  // namespace norva::checksum
