// The binding layer, exercised on a small class built with it inside an embedded interpreter:
// argument binding and defaults, the standard conversion texts, borrow clashes on re-entry, and
// the GilMutex under re-entry and contention. Plus the text helpers.
#include <gtest/gtest.h>

#include "py/gil_mutex.hpp"
#include "py/object.hpp"
#include "py/text.hpp"

#include <optional>
#include <string>

namespace {

// Test class registered with the binding layer. The move constructor copies nothing, so a moved-to
// Probe always starts with a fresh mutex and zero calls.
struct Probe {
    static constexpr bool holds_no_objects = true;
    py::GilMutex mutex;
    int calls = 0;
    Probe() = default;
    Probe(Probe&&) noexcept {}
};

// Factory handed to define_class. It takes no arguments, which matches the "()" signature, so
// Probe(1) is rejected with a TypeError.
Probe make_probe() { return Probe{}; }

// Runs `fn` with no arguments and passes its result back through py::check. The class registers it
// twice, as `call` with default access and as `call_exclusive` with Access::Exclusive, and the
// borrow tests nest the two.
py::Ref call(Probe&, PyObject* fn) { return py::check(PyObject_CallNoArgs(fn)); }

// The GilLock is taken before the counter is bumped, so `calls` only counts entries that got the
// lock. A nested locked_call from the same thread raises RuntimeError with this message instead of
// deadlocking.
py::Ref locked_call(Probe& self, PyObject* fn) {
    py::GilLock lock(self.mutex, "probe lock re-entered");
    ++self.calls;
    return py::check(PyObject_CallNoArgs(fn));
}

// Getter behind the read-only `calls` property. The threading test reads it to see that both
// lockers ran.
int calls(Probe& self) { return self.calls; }

// p[fn] = value calls fn; deleting an item is refused.
void store(Probe&, PyObject* key, PyObject* value) {
    // In the mapping assignment slot, a null `value` means `del p[key]`. That case becomes a
    // KeyError here, and any real assignment just calls the key.
    if (value == nullptr) throw py::error(PyExc_KeyError, "no deleting");
    py::check(PyObject_CallNoArgs(key));
}

// Serves as tp_hash with Access::None, so it takes no borrow. The test expects hash(p) to be -2,
// so the binding layer turns a returned -1 into -2.
long minus_one(Probe&) { return -1; }

// `small` is uint8_t, so only 0..255 convert, and the error cases test 256 and -1. It is cast to
// int so fmt prints a number, not a character. `text` defaults to empty, which is why the default
// call renders with two adjacent spaces.
std::string describe(Probe&, std::uint8_t small, std::uint64_t big, bool flag, std::string_view text,
                     std::optional<std::string> maybe) {
    return py::fmt("{} {} {} {} {}", int(small), big, flag, text, maybe ? *maybe : std::string("none"));
}

// `first` positional or keyword, `flag` by keyword only, every other keyword collected.
std::string gather(Probe&, PyObject* first, bool flag, std::optional<py::Dict> rest) {
    // An omitted `first` arrives as Py_None. `rest` is empty when no extra keyword was passed, so
    // nothing is appended, as in "none false".
    std::string out = py::fmt("{} {}", first == Py_None ? "none" : "given", flag);
    if (rest) {
        py::Ref text = py::check(PyObject_Repr(rest->obj));
        out += " " + py::from_python<std::string>(text.get());
    }
    return out;
}

// Builds the class and module on the first call and returns the cached module afterwards. Callers
// must hold the interpreter lock, as run does.
PyObject* probe_module() {
    static PyObject* module = nullptr;
    if (module) return module;
    PyTypeObject* tp =
        py::define_class<Probe, make_probe>(
            {
                .name = "probe.Probe",
                .signature = "()",
                .doc = "A class made with the binding layer.",
                .methods =
                    {
                        py::method<call>("call($self, fn)"),
                        py::method<call, py::Access::Exclusive>("call_exclusive($self, fn)"),
                        py::method<locked_call>("locked_call($self, fn)"),
                        py::method<describe>("describe($self, small, big=7, flag=False, text=..., maybe=None)", "Doc."),
                        py::method<gather>("gather($self, first=None, *, flag=False, **rest)"),
                    },
                .properties = {py::property<calls>("calls")},
                .slots =
                    {
                        py::slot<Py_mp_subscript, call>(),  // p[fn] calls fn
                        py::slot<Py_mp_ass_subscript, store, py::Access::Exclusive>(),
                        py::slot<Py_tp_hash, minus_one, py::Access::None>(),
                    },
            });
    module = PyModule_New("probe");
    PyModule_AddObjectRef(module, "Probe", reinterpret_cast<PyObject*>(tp));
    return module;
}

class Binding : public ::testing::Test {
protected:
    // Starts the interpreter once for the whole suite. Py_InitializeEx(0) skips installing signal
    // handlers. PyEval_SaveThread releases the lock, so each test's PyGILState_Ensure can take it
    // and Python threads started by tests can run.
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            PyEval_SaveThread();  // tests take the interpreter lock themselves
        }
    }
    // Run Python code with `Probe` and a fresh instance `p` in scope; returns the value of `result`.
    std::string run(const std::string& code) {
        // Each call gets fresh globals, so every snippet sees its own new `p` and no names leak
        // between runs. "<python error>" means an exception escaped the snippet, and "<no result>"
        // means `result` was never set.
        PyGILState_STATE g = PyGILState_Ensure();
        std::string out;
        PyObject* globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals, "Probe", PyObject_GetAttrString(probe_module(), "Probe"));
        // Py_file_input allows multi-line statement code. The line that creates `p` is prepended
        // to every snippet.
        PyObject* r = PyRun_String(("p = Probe()\n" + code).c_str(), Py_file_input, globals, globals);
        if (r == nullptr) {
            PyErr_Print();
            out = "<python error>";
        } else {
            PyObject* res = PyDict_GetItemString(globals, "result");
            PyObject* s = res ? PyObject_Str(res) : nullptr;
            // The UTF-8 buffer belongs to `s`, so it is copied into `out` before `s` is released
            // on the next line.
            out = s ? PyUnicode_AsUTF8(s) : "<no result>";
            Py_XDECREF(s);
        }
        Py_XDECREF(r);
        Py_DECREF(globals);
        PyGILState_Release(g);
        return out;
    }
};

TEST_F(Binding, SignatureTextAndDefaults) {
    EXPECT_EQ(run("result = Probe.describe.__text_signature__"),
              "($self, small, big=7, flag=False, text=..., maybe=None)");
    EXPECT_EQ(run("result = Probe.describe.__doc__"), "Doc.");
    // One positional argument and every default filled in: big 7, flag false, empty text, maybe
    // None.
    EXPECT_EQ(run("result = p.describe(1)"), "1 7 false  none");
    EXPECT_EQ(run("result = p.describe(2, maybe='m', text='t', flag=True, big=2**64-1)"),
              "2 18446744073709551615 true t m");
}

TEST_F(Binding, KeywordOnlyAndCollectedKeywords) {
    EXPECT_EQ(run("result = Probe.gather.__text_signature__"), "($self, first=None, *, flag=False, **rest)");
    EXPECT_EQ(run("result = p.gather()"), "none false");
    EXPECT_EQ(run("result = p.gather(1, flag=True)"), "given true");
    // Collected keywords keep the order they were passed in, and `first` given by keyword counts
    // as given.
    EXPECT_EQ(run("result = p.gather(first=1, b=2, a=1)"), "given false {'b': 2, 'a': 1}");
    EXPECT_EQ(run("result = p.gather(rest=1)"), "none false {'rest': 1}");  // a keyword like any other
    // `flag` is keyword-only, so a second positional argument is over the limit even though `flag`
    // exists.
    EXPECT_EQ(run("try:\n    p.gather(1, True)\nexcept TypeError as e:\n    result = str(e)"),
              "gather() takes at most 1 positional argument (2 given)");
}

TEST_F(Binding, ArgumentErrors) {
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"p.describe()", "TypeError: describe() missing required argument 'small' (pos 1)"},
        {"p.describe(1, 2, True, 't', None, 6)",
         "TypeError: describe() takes at most 5 positional arguments (6 given)"},
        {"p.describe(1, nope=1)", "TypeError: describe() got an unexpected keyword argument 'nope'"},
        {"p.describe(1, small=1)", "TypeError: describe() got multiple values for argument 'small'"},
        {"p.describe(256)", "OverflowError: argument 'small': out of range integral type conversion attempted"},
        {"p.describe(-1)", "OverflowError: argument 'small': can't convert negative int to unsigned"},
        {"p.describe(1, flag=1)", "TypeError: argument 'flag': 'int' object cannot be converted to 'PyBool'"},
        {"p.describe(1, text=b'x')", "TypeError: argument 'text': 'bytes' object cannot be converted to 'PyString'"},
        {"p.describe(1.0)", "TypeError: argument 'small': 'float' object cannot be interpreted as an integer"},
        {"Probe(1)", "TypeError: Probe() takes no arguments (1 given)"},
    };
    // Each call is wrapped so the error becomes "TypeName: message", or 'no error' if nothing is
    // raised.
    for (const Case& c : cases) {
        std::string code =
            std::string("try:\n    ") + c.call +
            "\n    result = 'no error'\nexcept Exception as e:\n    result = type(e).__name__ + ': ' + str(e)";
        EXPECT_EQ(run(code), c.message) << c.call;
    }
}

TEST_F(Binding, BorrowClashesOnReentry) {
    const char* probe =
        "def attempt(f):\n"
        "    try:\n        f()\n        return 'ok'\n"
        "    except RuntimeError as e:\n        return str(e)\n";
    // A shared borrow from `call` admits a nested shared `call`. An exclusive one inside a shared
    // one, or the reverse, raises RuntimeError with the message that `attempt` returns.
    EXPECT_EQ(run(std::string(probe) + "result = p.call(lambda: attempt(lambda: p.call(lambda: 1)))"), "ok");
    EXPECT_EQ(run(std::string(probe) + "result = p.call(lambda: attempt(lambda: p.call_exclusive(lambda: 1)))"),
              "Already borrowed");
    EXPECT_EQ(run(std::string(probe) + "result = p.call_exclusive(lambda: attempt(lambda: p.call(lambda: 1)))"),
              "Already mutably borrowed");
    // The flag is released again after a clash and after an exception.
    EXPECT_EQ(run(std::string(probe) + "try:\n    p.call_exclusive(lambda: 1/0)\nexcept ZeroDivisionError:\n    pass\n"
                                       "result = p.call_exclusive(lambda: 'free')"),
              "free");
}

TEST_F(Binding, SlotsHoldTheirBorrowFromTheStart) {
    const std::string probe =
        "def attempt(f):\n"
        "    try:\n        f()\n        return 'ok'\n"
        "    except RuntimeError as e:\n        return str(e)\n"
        "seen = []\n";
    // The subscript slot holds a shared borrow for the whole call, so an exclusive method invoked
    // from the key callback clashes.
    EXPECT_EQ(run(probe + "result = p[lambda: attempt(lambda: p.call_exclusive(lambda: 1))]"), "Already borrowed");
    EXPECT_EQ(run(probe + "result = p[lambda: attempt(lambda: p[lambda: 1])]"), "ok");
    // An assignment statement has no value, so the nested attempt's message is collected in
    // `seen`. The assignment slot is exclusive, so even a shared subscript inside it clashes.
    EXPECT_EQ(run(probe + "p[lambda: seen.append(attempt(lambda: p[lambda: 1]))] = 0\nresult = seen[0]"),
              "Already mutably borrowed");
    EXPECT_EQ(run("try:\n    del p[0]\nexcept KeyError as e:\n    result = e.args[0]"), "no deleting");
    // -1 would tell the interpreter that the hash failed.
    EXPECT_EQ(run("result = hash(p)"), "-2");
}

// A failure captured off the error indicator keeps its type, message and traceback, and goes on
// unchanged; an error pending around code that clears errors of its own survives it.
TEST_F(Binding, CapturedAndKeptExceptions) {
    // Takes the interpreter lock directly instead of through run, to work with the error indicator
    // from C++.
    PyGILState_STATE g = PyGILState_Ensure();
    {  // every reference goes before the interpreter lock does
        // A callable that throws nothing gives an empty Ref. A thrown py::error is turned into its
        // Python exception object, and the indicator is left clear.
        py::Ref none = py::capture_exception([] {});
        EXPECT_FALSE(none);
        py::Ref exc = py::capture_exception([] { throw py::error(PyExc_KeyError, "lost key"); });
        ASSERT_TRUE(exc);
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_TRUE(PyErr_GivenExceptionMatches(exc.get(), PyExc_KeyError));
        PyObject* raw = exc.get();
        try {
            // rethrow restores the exception and throws error_already_set, and take_exception then
            // takes that same object back off the indicator.
            py::rethrow(std::move(exc));
        } catch (const py::error_already_set&) {
            py::Ref again = py::take_exception();
            EXPECT_EQ(again.get(), raw);  // the same object, not a copy
        }
        PyErr_Clear();

        py::Ref globals = py::check(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        // The new reference is stolen into a Ref. It is null here because f() raises the
        // ValueError that stays pending.
        py::Ref r = py::Ref::steal(
            PyRun_String("def f():\n    raise ValueError('deep')\nf()\n", Py_file_input, globals.get(), globals.get()));
        ASSERT_FALSE(r);
        {
            // For its scope the pending ValueError is set aside, so the indicator starts empty.
            // The inner PyErr_Clear only discards the RuntimeError, and the ValueError is restored
            // when `keep` goes away.
            py::KeepPendingError keep;
            EXPECT_FALSE(PyErr_Occurred());
            PyErr_SetString(PyExc_RuntimeError, "of its own");
            PyErr_Clear();
        }
        ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
        py::Ref kept = py::take_exception();
        py::Ref tb = py::Ref::steal(PyException_GetTraceback(kept.get()));
        EXPECT_TRUE(tb);  // normalized with its traceback on every version
        py::Ref text = py::check(PyObject_Str(kept.get()));
        EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "deep");
    }
    PyGILState_Release(g);
}

TEST_F(Binding, GilMutexRefusesReentryAndLetsWaitersSleep) {
    EXPECT_EQ(run("try:\n    p.locked_call(lambda: p.locked_call(lambda: 1))\n    result = 'no error'\n"
                  "except RuntimeError as e:\n    result = str(e)"),
              "probe lock re-entered");
    // One thread holds the lock while its callback sleeps (releasing the interpreter lock); the
    // other blocks on the lock. The waiter must not keep the interpreter lock, or the holder could
    // never finish.
    EXPECT_EQ(run("import threading, time\n"
                  "started = threading.Event()\n"
                  "def hold():\n    started.set()\n    time.sleep(0.2)\n"
                  "t = threading.Thread(target=p.locked_call, args=(hold,))\n"
                  "t.start()\nstarted.wait()\n"
                  "p.locked_call(lambda: None)\n"
                  "t.join(5)\n"
                  "result = (t.is_alive(), p.calls)"),
              "(False, 2)");
}

TEST(Text, Floats) {
    struct {
        double v;
        const char* text;
    } cases[] = {{0.0, "0"},
                 {1.0, "1"},
                 {1.5, "1.5"},
                 {0.1, "0.1"},
                 {1e20, "100000000000000000000"},
                 {1.7e9 + 0.25, "1700000000.25"},
                 {-2.5, "-2.5"},
                 {1e-7, "0.0000001"}};
    // Output is never exponent notation and has no trailing ".0": 1e20 is written out in full and
    // 1e-7 as 0.0000001.
    for (auto& c : cases) EXPECT_EQ(py::format_float(c.v), c.text);
}

TEST(Text, MasksQuotesAndFormat) {
    // Binary digits, most significant first, padded to at least four: 5 gives "0101", and 31 grows
    // to five digits.
    EXPECT_EQ(py::format_mask(15), "1111");
    EXPECT_EQ(py::format_mask(5), "0101");
    EXPECT_EQ(py::format_mask(0), "0000");
    EXPECT_EQ(py::format_mask(31), "11111");
    EXPECT_EQ(py::format_mask(255), "11111111");
    EXPECT_EQ(py::debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
    EXPECT_EQ(py::fmt("Index [{}] out of range", 5), "Index [5] out of range");
    // Placeholders beyond the supplied arguments stay as literal "{}".
    EXPECT_EQ(py::fmt("{} and {}", "a"), "a and {}");
}

}  // namespace
