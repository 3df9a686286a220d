#include "members_py.hpp"

#include "members.hpp"

namespace norva::json {

namespace {

// The UTF-8 bytes of a str key, lone surrogates as their three bytes (as the store's codec writes
// them); false for a key of another type.
bool key_bytes(PyObject* key, std::string& out) {
    if (!PyUnicode_Check(key)) return false;
    py::Ref bytes = py::check(PyUnicode_AsEncodedString(key, "utf-8", "surrogatepass"));
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

py::Ref json_members(PyObject* text, PyObject* paths) {
    std::vector<std::vector<std::string>> wanted;
    py::Ref seq = py::check(PySequence_Fast(paths, "paths must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    wanted.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::Ref keys = py::check(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i), "a path must be a sequence"));
        auto& path = wanted.emplace_back();
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(keys.get()); ++k) {
            if (!key_bytes(PySequence_Fast_GET_ITEM(keys.get(), k), path.emplace_back())) return py::none();
        }
    }
    Py_buffer view;
    if (PyObject_GetBuffer(text, &view, PyBUF_SIMPLE) < 0) throw py::error_already_set{};
    std::vector<std::optional<Span>> found;
    const bool answered = find_members(
        std::string_view(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)), wanted, found);
    PyBuffer_Release(&view);
    if (!answered) return py::none();
    py::Ref out = py::check(PyList_New(static_cast<Py_ssize_t>(found.size())));
    for (std::size_t i = 0; i < found.size(); ++i) {
        py::Ref item = found[i] ? py::check(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(found[i]->begin),
                                                          static_cast<Py_ssize_t>(found[i]->end)))
                                : py::none();
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return out;
}

}  // namespace

PyMethodDef json_members_def() { return py::function<json_members>("_json_members(text, paths)"); }

}  // namespace norva::json
