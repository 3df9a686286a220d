// Python faces of ConflictManager and RetryDecision.
#include "conflict.hpp"
#include "texts.hpp"
#include "engine_py.hpp"

namespace norva::engine {

namespace {

// The constructor define_class calls with the Python arguments; the signature shows defaults of 5
// and 2, the same as the C++ constructor's.
ConflictManager make(std::uint32_t max_retries, std::uint64_t base_backoff_ms) {
    return ConflictManager(max_retries, base_backoff_ms);
}

// The decision is handed back wrapped in a new RetryDecision Python object, not as a tuple.
py::Ref report_conflict(ConflictManager& self, std::string_view key) { return py::wrap(self.report_conflict(key)); }
void report_success(ConflictManager& self, std::string_view key) { self.report_success(key); }
std::uint32_t get_failure_count(ConflictManager& self, std::string_view key) { return self.get_failure_count(key); }
// With no requester, is_blocked returns true whenever any key holds the VIP slot, and false when
// the slot is empty.
bool is_blocked(ConflictManager& self, std::optional<std::string_view> requester) { return self.is_blocked(requester); }

bool should_retry(RetryDecision& d) { return d.should_retry; }
std::uint64_t wait_ms(RetryDecision& d) { return d.wait_ms; }

// A decision is a value: copies are itself, and a pickle rebuilds it through _restore.
py::Ref copy_decision(py::Instance<RetryDecision> self) { return py::Ref::borrow(self.obj); }
// The memo is not used: the same object is returned, since a decision holds only a bool and an
// integer.
py::Ref deepcopy_decision(py::Instance<RetryDecision> self, PyObject*) { return py::Ref::borrow(self.obj); }
py::Ref reduce_decision(py::Instance<RetryDecision> self) {
    // _restore is looked up on the object's own type, so unpickling goes through the class the
    // object actually has.
    py::Ref restore = py::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.obj)), "_restore"));
    // "(O(OK))" builds (restore, (bool, wait)): a decision {true, 16} reduces to (_restore, (True,
    // 16)), and unpickling calls _restore(True, 16).
    return py::check(Py_BuildValue("(O(OK))", restore.get(), self->should_retry ? Py_True : Py_False,
                                   static_cast<unsigned long long>(self->wait_ms)));
}
// Rebuilds a decision from its two fields; this is the path a pickle takes back in.
py::Ref restore_decision(bool retry, std::uint64_t wait) { return py::wrap(RetryDecision{retry, wait}); }

}  // namespace

PyTypeObject* conflict_manager_type() {
    return py::define_class<ConflictManager, make>({
        .name = "norva_core.ConflictManager",
        .signature = "(max_retries=5, base_backoff_ms=2)",
        .doc = texts::kConflictManagerDoc,
        .methods =
            {
                py::method<report_conflict>("report_conflict($self, key)", texts::kReportConflictDoc),
                py::method<report_success>("report_success($self, key)", texts::kReportSuccessDoc),
                py::method<get_failure_count>("get_failure_count($self, key)", texts::kGetFailureCountDoc),
                py::method<is_blocked>("is_blocked($self, requester=None)", texts::kIsBlockedDoc),
            },
    });
}

PyTypeObject* retry_decision_type() {
    // The two properties read their values through should_retry and wait_ms above, and repr_slot
    // makes repr() return RetryDecision::repr.
    return py::define_class<RetryDecision>({
        .name = "norva_core.RetryDecision",
        .methods =
            {
                py::method<reduce_decision, py::Access::None>("__reduce__($self)"),
                py::method<copy_decision, py::Access::None>("__copy__($self)"),
                py::method<deepcopy_decision, py::Access::None>("__deepcopy__($self, memo)"),
                py::static_method<restore_decision>("_restore(should_retry, wait_ms)"),
            },
        .properties = {py::property<should_retry>("should_retry"), py::property<wait_ms>("wait_ms")},
        .slots = {py::repr_slot<RetryDecision>()},
    });
}

}  // namespace norva::engine
