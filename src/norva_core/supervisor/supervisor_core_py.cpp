// Python face of SupervisorCore.
#include "supervisor_core_py.hpp"

#include "supervisor_core.hpp"
#include "texts.hpp"

namespace norva::supervisor {

namespace {

// Builds an empty store by value for define_class; it can be moved into its Python object because
// its locks sit behind the state pointer.
SupervisorCore make() { return SupervisorCore{}; }

// Each wrapper forwards to the member of the same name with the store passed first, the shape that
// py::method is instantiated with below.
py::Ref read(SupervisorCore& self, std::string_view key) { return self.read(key); }
void write(SupervisorCore& self, std::string_view key, PyObject* val) { self.write(key, val); }
std::optional<std::uint64_t> get_version(SupervisorCore& self, std::string_view key) { return self.get_version(key); }
bool contains(SupervisorCore& self, std::string_view key) { return self.contains(key); }
bool remove(SupervisorCore& self, std::string_view key) { return self.remove(key); }

// The names are a snapshot taken under the table's shared lock, and each becomes a Python str;
// writes made later do not show in the returned list.
py::Ref keys(SupervisorCore& self) {
    return py::list_of(self.keys(), [](const std::string& k) { return py::str(k); });
}

}  // namespace

PyTypeObject* supervisor_core_type() {
    return py::define_class<SupervisorCore, make>({
        .name = "norva_core.SupervisorCore",
        .signature = "()",
        .doc = texts::kSupervisorCoreDoc,
        .methods =
            {
                py::method<read>("read($self, key)", texts::kReadDoc),
                py::method<write>("write($self, key, val)", texts::kWriteDoc),
                py::method<get_version>("get_version($self, key)", texts::kGetVersionDoc),
                py::method<contains>("contains($self, key)", texts::kContainsDoc),
                py::method<keys>("keys($self)", texts::kKeysDoc),
                py::method<remove>("remove($self, key)", texts::kRemoveDoc),
            },
    });
}

}  // namespace norva::supervisor
