// The key version table of State, which Python code sees only through compare-and-swap: top-level
// keys of both zones and one level of composite keys, each at the version that last wrote it.
#include <gtest/gtest.h>

#include "state/state.hpp"

#include <optional>
#include <string>

namespace {

using norva::state::Handle;
using norva::state::State;

class StateVersions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            PyEval_SaveThread();  // tests take the interpreter lock themselves
        }
    }
    void SetUp() override { gil_ = PyGILState_Ensure(); }
    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
        PyGILState_Release(gil_);
    }

    // A dict from a Python expression.
    static py::Ref dict(const char* expr) {
        py::Ref globals = py::check(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        return py::check(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
    }
    // The entry of `key`, or of "key.sub" when `sub` is given.
    static std::optional<std::uint64_t> version_of(const State& s, const char* key, const char* sub = nullptr) {
        if (sub == nullptr) return s.key_version(Handle::steal(py::str(key)));
        return s.key_version(Handle::steal(py::str(key)), Handle::steal(py::str(sub)));
    }

private:
    PyGILState_STATE gil_;
};

TEST_F(StateVersions, RecordsEachWriteAtItsVersion) {
    py::Ref data = dict("{'a': 1, 'cfg.y': 0}");
    py::Ref heavy = dict("{'h': b'x'}");
    State v5 = State::create(data.get(), heavy.get(), 5, 10);

    py::Ref cfg = dict("{'cfg': {'y': 1, 'z': {'deep': 1}}}");
    State v6 = v5.update(cfg.get(), nullptr, nullptr);
    py::Ref a_in_heavy = dict("{'a': 2}");
    State v7 = v6.update(nullptr, a_in_heavy.get(), nullptr);
    py::Ref scalar = dict("{'cfg': 5}");
    State v8 = v7.update(scalar.get(), nullptr, nullptr);

    struct Case {
        const State* state;
        const char* key;
        const char* sub;
        std::optional<std::uint64_t> version;
    } cases[] = {
        {&v5, "a", nullptr, 5},
        {&v5, "h", nullptr, 5},
        {&v5, "cfg.y", nullptr, 5},
        {&v5, "cfg", nullptr, std::nullopt},
        {&v6, "cfg", nullptr, 6},
        {&v6, "cfg", "z", 6},
        {&v6, "cfg", "z.deep", std::nullopt},
        {&v6, "cfg", "y", 6},
        // A top-level key whose text reads like a composite key is a key of its own.
        {&v6, "cfg.y", nullptr, 5},
        {&v6, "a", nullptr, 5},
        // A key in both zones: the later write, whichever zone it went to.
        {&v7, "a", nullptr, 7},
        {&v6, "a", nullptr, 5},
        // A non-dict value records the key only; the composite keys keep their versions.
        {&v8, "cfg", nullptr, 8},
        {&v8, "cfg", "y", 6},
        {&v8, "missing", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(version_of(*c.state, c.key, c.sub), c.version)
            << "version " << c.state->version << ", key " << c.key << (c.sub ? "." : "") << (c.sub ? c.sub : "");
    }
}

TEST_F(StateVersions, SubkeysMergedIntoASharedDictAreRecordedWithItsEntries) {
    py::Ref first = dict("{'cfg': {'x': 1, 'y': 1}}");
    State v1 = State::create(first.get(), nullptr, 1, 10);
    py::Ref merge = dict("{'cfg': {'y': 2}}");  // merged into the dict: it is shared from here on
    State v2 = v1.update(merge.get(), nullptr, nullptr);
    py::Ref again = dict("{'cfg': {'z': 3}}");
    State v3 = v2.update(again.get(), nullptr, nullptr);
    EXPECT_EQ(version_of(v3, "cfg", "x"), std::nullopt);  // never written since the state was made
    EXPECT_EQ(version_of(v3, "cfg", "y"), 2u);
    EXPECT_EQ(version_of(v3, "cfg", "z"), 3u);
    EXPECT_EQ(version_of(v2, "cfg", "z"), std::nullopt);  // the earlier version is unchanged
}

}  // namespace
