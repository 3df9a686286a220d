// Python faces of AuditLevel, AuditRecipe, AuditSystem and AuditLogEntry.
#include "audit_py.hpp"

#include "../errors/exceptions.hpp"
#include "../py/pickling.hpp"
#include "audit.hpp"
#include "texts.hpp"

namespace norva::audit {

namespace {

// An AuditLevel instance. Exactly four exist, the class attributes Stop, Abort, Block and Count.
struct LevelObject {
    static constexpr bool holds_no_objects = true;
    Level level;

    // Prints as the class attribute the level is, for example "AuditLevel.Block".
    std::string repr() const { return py::fmt(texts::kAuditLevelRepr, level_name(level)); }
};

// The four members indexed by the numeric value of their Level (Stop 0 to Count 3), filled by
// audit_level_type, each holding the reference released from its creation; the class dict holds
// another.
PyObject* level_members[std::size(all_levels)] = {};

// Calls audit_level_type first so level_members is filled before it is indexed; every recipe that
// reads its level gets the same member object back.
py::Ref level_object(Level level) {
    audit_level_type();
    return py::Ref::borrow(level_members[static_cast<std::size_t>(level)]);
}

}  // namespace
}  // namespace norva::audit

// Lets bound functions take a Level argument; only AuditLevel instances convert, so an integer
// such as 2 is rejected here even though it compares equal to AuditLevel.Block.
template <>
struct py::FromPython<norva::audit::Level> {
    static norva::audit::Level convert(PyObject* obj) {
        if (!py::is_instance<norva::audit::LevelObject>(obj)) py::conversion_error(obj, "AuditLevel");
        return py::native<norva::audit::LevelObject>(obj).level;
    }
};

namespace norva::audit {

namespace {

// ---- AuditLevel ---------------------------------------------------------------------------

long level_number(const LevelObject& l) { return static_cast<long>(l.level); }

// Equal to another level or to an integer of the same number, as an integer enumeration is.
py::Ref level_richcompare(LevelObject& self, PyObject* other, int op) {
    // Ordering comparisons return NotImplemented, so Python raises TypeError for AuditLevel.Stop <
    // AuditLevel.Block.
    if (op != Py_EQ && op != Py_NE) return py::Ref::borrow(Py_NotImplemented);
    bool equal;
    if (py::is_instance<LevelObject>(other)) {
        equal = level_number(self) == level_number(py::native<LevelObject>(other));
    } else if (PyLong_Check(other)) {
        int overflow = 0;
        // Out-of-range integers set overflow instead of raising: 2**70 compares unequal to every
        // level without an exception.
        long long n = PyLong_AsLongLongAndOverflow(other, &overflow);
        // A -1 result with an error set is a real conversion failure, not the integer -1.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set{};
        equal = overflow == 0 && n == level_number(self);
    } else {
        // Any other type defers to Python, so AuditLevel.Block == "Block" ends up False.
        return py::Ref::borrow(Py_NotImplemented);
    }
    // Inverts the result for !=: with op Py_NE and equal true, this returns False.
    return py::boolean(equal == (op == Py_EQ));
}

// Hashes like the equal integer, so levels and their numbers can share dict and set slots.
long level_hash(LevelObject& self) { return level_number(self); }

// int(AuditLevel.Count) is 3, matching the hash and the equality with integers.
long level_int(LevelObject& self) { return level_number(self); }

// A level pickles and copies as the class attribute it is (AuditLevel.Block).
py::Ref level_reduce(LevelObject& self) {
    // Copied into a std::string because the view has no terminator and the callee needs a C
    // string.
    const std::string name(level_name(self.level));
    return py::rebuild_as_attribute(reinterpret_cast<PyObject*>(audit_level_type()), name.c_str());
}

// ---- AuditRecipe --------------------------------------------------------------------------

Recipe make_recipe(std::optional<Level> level, std::uint32_t threshold_max, std::uint32_t threshold_min,
                   bool reset_on_success) {
    // A missing level becomes Block, the same default Recipe itself carries.
    return {level.value_or(Level::Block), threshold_max, threshold_min, reset_on_success};
}

// Returns the shared member, so recipe.level is AuditLevel.Block holds by identity.
py::Ref get_level(Recipe& r) { return level_object(r.level); }
// Takes only AuditLevel members through FromPython; assigning an integer is rejected.
void set_level(Recipe& r, Level level) { r.level = level; }
std::uint32_t get_threshold_max(Recipe& r) { return r.threshold_max; }
void set_threshold_max(Recipe& r, std::uint32_t v) { r.threshold_max = v; }
// A threshold_min of 0 switches warnings off, since log_fail warns only when threshold_min is at
// least 1.
std::uint32_t get_threshold_min(Recipe& r) { return r.threshold_min; }
void set_threshold_min(Recipe& r, std::uint32_t v) { r.threshold_min = v; }
bool get_reset_on_success(Recipe& r) { return r.reset_on_success; }
void set_reset_on_success(Recipe& r, bool v) { r.reset_on_success = v; }

// A recipe can be changed, so a copy is a new recipe: AuditRecipe(level, threshold_max, ...).
py::Ref recipe_reduce(py::Instance<Recipe> self) {
    // Held in a Ref so the member stays alive while Py_BuildValue takes its own reference.
    py::Ref level = level_object(self->level);
    // Builds (type, (level, threshold_max, threshold_min, reset_on_success)); "I" is unsigned int,
    // hence the casts, and the default recipe gives (AuditRecipe, (AuditLevel.Block, 3, 0, True)).
    return py::check(Py_BuildValue("(O(OIIO))", reinterpret_cast<PyObject*>(Py_TYPE(self.obj)), level.get(),
                                   static_cast<unsigned>(self->threshold_max),
                                   static_cast<unsigned>(self->threshold_min),
                                   self->reset_on_success ? Py_True : Py_False));
}

// The default recipe prints as AuditRecipe(level=AuditLevel.Block, threshold_max=3,
// threshold_min=0, reset_on_success=True).
std::string recipe_repr(Recipe& r) {
    return py::fmt(texts::kAuditRecipeRepr, level_name(r.level), r.threshold_max, r.threshold_min,
                   r.reset_on_success ? "True" : "False");
}

// ---- AuditSystem --------------------------------------------------------------------------

AuditSystem make_system(std::optional<py::Instance<Recipe>> recipe, std::size_t capacity) {
    // The recipe is copied, so later edits to the Python recipe do not reach this system; capacity
    // takes effect only on the first call in the process, and every system shares that one buffer.
    return AuditSystem(recipe ? **recipe : Recipe{}, global_buffer(capacity));
}

// Turns the verdict into Python behaviour; the failure is already counted and "Fail #n" logged
// before anything is raised, so a raising call still leaves the count incremented.
void log_fail(AuditSystem& self, std::string_view key, std::optional<Level> level,
              std::optional<std::uint32_t> threshold_max) {
    const Verdict v = self.log_fail(key, level, threshold_max);
    using A = Verdict::Action;
    switch (v.action) {
        case A::None:
            return;
        case A::Stop:
            // For key "db": "Audit Stop: db triggered immediate halt", raised on every failure
            // whatever the count.
            throw py::error(errors::AuditStopError, py::fmt(texts::kAuditStop, key));
        case A::Abort:
            throw py::error(errors::AuditAbortError, py::fmt(texts::kAuditAbort, key));
        case A::Block:
            // With threshold 3 the fourth failure is the first with n > threshold and raises
            // "Audit Blocked: db exceeded threshold 3"; every later failure raises too until a
            // success resets the count.
            throw py::error(errors::AuditBlockError, py::fmt(texts::kAuditBlocked, key, v.threshold));
        case A::Warn: {
            // Through the warnings machinery, so filters decide: ignored, shown once, recorded by
            // catch_warnings, or raised (-W error), in which case the entry is not logged.
            const std::string text = py::fmt(texts::kApproachingWarning, v.count, v.threshold);
            // PyErr_WarnEx returns -1 when a filter turns the warning into an error; check_status
            // then leaves before log_warning runs.
            py::check_status(PyErr_WarnEx(errors::AuditWarning, text.c_str(), 1));
            // The buffer then holds "Fail #2" followed by "WARN: Approaching threshold (2/3)" for
            // a threshold_min of 2.
            self.log_warning(key, v);
            return;
        }
    }
}

// Logs "Success" and, when the recipe says so, sets the key's count back to 0.
void log_success(AuditSystem& self, std::string_view key) { self.log_success(key); }
void log(AuditSystem& self, std::string_view key, std::string_view message) { self.log(key, message); }
std::uint32_t get_count(AuditSystem& self, std::string_view key) { return self.get_count(key); }
// The number of writes ever made to the shared buffer, including successes, warnings and general
// logs from every system using it.
std::uint64_t get_count_all(AuditSystem& self) { return self.buffer()->total(); }
// Entries currently held, never more than the buffer's capacity.
std::size_t ring_buffer_len(AuditSystem& self) { return self.buffer()->size(); }

// entries() copies under the buffer's lock, oldest first, and each copy is moved into its own
// AuditLogEntry, so later writes do not change the returned list.
py::Ref get_logs(AuditSystem& self) {
    return py::list_of(self.buffer()->entries(), [](LogEntry& e) { return py::wrap(std::move(e)); });
}

// ---- AuditLogEntry ------------------------------------------------------------------------

std::string entry_key(LogEntry& e) { return e.key; }
std::string entry_message(LogEntry& e) { return e.message; }
double entry_timestamp(LogEntry& e) { return e.timestamp; }

// Fills "[{}] {}: {}" with the formatted timestamp, key and message, as in "[<timestamp>] db: Fail
// #1".
std::string entry_str(LogEntry& e) {
    return py::fmt(texts::kLogEntryStr, py::format_float(e.timestamp), e.key, e.message);
}

// Key and message become Python strings first because %R takes objects; the temporary timestamp
// string lives until the call returns, so %s reads valid memory.
py::Ref entry_repr(LogEntry& e) {
    py::Ref key = py::str(e.key), message = py::str(e.message);
    return py::check(
        PyUnicode_FromFormat(texts::kLogEntryRepr, py::format_float(e.timestamp).c_str(), key.get(), message.get()));
}

}  // namespace

// Builds the class once and caches it; level_object and audit_recipe_type call it so the members
// exist before any recipe reads its level.
PyTypeObject* audit_level_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    PyTypeObject* tp = py::define_class<LevelObject>({
        .name = "norva_core.AuditLevel",
        .doc = texts::kAuditLevelDoc,
        .methods = {py::method<level_reduce, py::Access::None>("__reduce__($self)")},
        .slots =
            {
                // Levels are constants: no borrow to take.
                py::repr_slot<LevelObject, py::Access::None>(),
                py::slot<Py_tp_richcompare, level_richcompare, py::Access::None>(),
                py::slot<Py_tp_hash, level_hash, py::Access::None>(),
                py::slot<Py_nb_int, level_int, py::Access::None>(),
            },
    });
    // The members are created once and live in the class dict for the life of the process; the
    // class itself is immutable from Python.
    for (Level level : all_levels) {
        py::Ref member = py::wrap(LevelObject{level});
        const std::string name(level_name(level));
        py::check_status(PyDict_SetItemString(tp->tp_dict, name.c_str(), member.get()));
        // Release hands this reference to level_members; the class dict keeps its own.
        level_members[static_cast<std::size_t>(level)] = member.release();
    }
    // Needed because tp_dict was written directly after the type was created, which would
    // otherwise leave Python's attribute cache stale.
    PyType_Modified(tp);
    type = tp;
    return type;
}

PyTypeObject* audit_recipe_type() {
    audit_level_type();  // the recipe's default level is one of its members
    // make_recipe is the constructor, so the signature's defaults map onto its parameters, with
    // level=None becoming Block.
    return py::define_class<Recipe, make_recipe>({
        .name = "norva_core.AuditRecipe",
        .signature = "(level=None, threshold_max=3, threshold_min=0, reset_on_success=True)",
        .methods = {py::method<recipe_reduce>("__reduce__($self)")},
        .properties =
            {
                py::property<get_level, set_level>("level"),
                py::property<get_threshold_max, set_threshold_max>("threshold_max"),
                py::property<get_threshold_min, set_threshold_min>("threshold_min"),
                py::property<get_reset_on_success, set_reset_on_success>("reset_on_success"),
            },
        .slots = {py::slot<Py_tp_repr, recipe_repr>()},
    });
}

PyTypeObject* audit_system_type() {
    audit_log_entry_type();  // get_logs hands out entries
    // log_fail, log_success and log change counts or the buffer and are registered with
    // py::Access::Exclusive; the readers keep the default access.
    return py::define_class<AuditSystem, make_system>({
        .name = "norva_core.AuditSystem",
        .signature = "(recipe=None, capacity=1000)",
        .subclassable = true,
        .methods =
            {
                py::method<log_fail, py::Access::Exclusive>("log_fail($self, key, level=None, threshold_max=None)",
                                                            texts::kLogFailDoc),
                py::method<log_success, py::Access::Exclusive>("log_success($self, key)", texts::kLogSuccessDoc),
                py::method<get_count>("get_count($self, key)", texts::kGetCountDoc),
                py::method<get_count_all>("get_count_all($self)", texts::kGetCountAllDoc),
                py::method<log, py::Access::Exclusive>("log($self, key, message)", texts::kLogDoc),
                py::method<get_logs>("get_logs($self)", texts::kGetLogsDoc),
            },
        .properties = {py::property<ring_buffer_len>("ring_buffer_len", texts::kRingBufferLenDoc)},
    });
}

PyTypeObject* audit_log_entry_type() {
    // Only getters are registered, so entries cannot be changed from Python.
    return py::define_class<LogEntry>({
        .name = "norva_core.AuditLogEntry",
        .properties =
            {
                py::property<entry_key>("key"),
                py::property<entry_message>("message"),
                py::property<entry_timestamp>("timestamp"),
            },
        .slots =
            {
                py::slot<Py_tp_str, entry_str>(),
                py::slot<Py_tp_repr, entry_repr>(),
            },
    });
}

}  // namespace norva::audit
