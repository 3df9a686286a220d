// Python face of BufferDescriptor.
#include "buffer_descriptor_py.hpp"

#include "../py/pickling.hpp"
#include "buffer_descriptor.hpp"
#include "texts.hpp"

namespace norva::shm {

namespace {

// Any sequence of non-negative integers; a str is a sequence too, but never a shape.
struct Shape {
    std::vector<std::uint64_t> dims;
};

}  // namespace
}  // namespace norva::shm

template <>
struct py::FromPython<norva::shm::Shape> {
    static norva::shm::Shape convert(PyObject* obj) {
        if (PyUnicode_Check(obj)) throw py::error(PyExc_TypeError, norva::shm::texts::kStrAsShape);
        if (!PySequence_Check(obj)) py::conversion_error(obj, "Sequence");
        Py_ssize_t n = PySequence_Size(obj);
        if (n < 0) throw py::error_already_set{};
        norva::shm::Shape shape;
        shape.dims.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::Ref item = py::check(PySequence_GetItem(obj, i));
            shape.dims.push_back(py::from_python<std::uint64_t>(item.get()));
        }
        return shape;
    }
};

namespace norva::shm {

namespace {

BufferDescriptor make(std::string name, std::uint64_t size, Shape shape, std::string dtype) {
    return {std::move(name), size, std::move(shape.dims), std::move(dtype)};
}

std::string name(BufferDescriptor& self) { return self.name; }
std::uint64_t size(BufferDescriptor& self) { return self.size; }
std::string dtype(BufferDescriptor& self) { return self.dtype; }
py::Ref shape(BufferDescriptor& self) {
    return py::list_of(self.shape, [](std::uint64_t d) { return py::to_python_value(d); });
}

// A descriptor crosses processes by pickle (a multiprocessing.Queue, a Pipe): it unpickles as
// norva_shm.BufferDescriptor(...), which a process can import without the rest of the core. It
// never changes, so a copy is the descriptor itself.
py::Ref reduce(BufferDescriptor& self) {
    py::Ref dims = shape(self);
    py::Ref shape_tuple = py::check(PyList_AsTuple(dims.get()));
    py::Ref n = py::str(self.name), d = py::str(self.dtype);
    py::Ref args = py::check(
        Py_BuildValue("(OKOO)", n.get(), static_cast<unsigned long long>(self.size), shape_tuple.get(), d.get()));
    return py::rebuild_by_name("norva_shm", "BufferDescriptor", std::move(args));
}
py::Ref copy_self(py::Instance<BufferDescriptor> self) { return py::Ref::borrow(self.obj); }
py::Ref deepcopy_self(py::Instance<BufferDescriptor> self, PyObject*) { return py::Ref::borrow(self.obj); }

}  // namespace

PyTypeObject* buffer_descriptor_type() {
    return py::define_class<BufferDescriptor, make>({
        .name = "BufferDescriptor",
        .signature = "(name, size, shape, dtype)",
        .doc = texts::kBufferDescriptorDoc,
        .methods =
            {
                py::method<reduce>("__reduce__($self)"),
                py::method<copy_self, py::Access::None>("__copy__($self)"),
                py::method<deepcopy_self, py::Access::None>("__deepcopy__($self, memo)"),
            },
        .properties =
            {
                py::property<name>("name"),
                py::property<size>("size"),
                py::property<shape>("shape"),
                py::property<dtype>("dtype"),
            },
        .slots = {py::repr_slot<BufferDescriptor>()},
    });
}

}  // namespace norva::shm
