// Python classes around native C++ classes.
//
// Each Python-visible class wraps one plain C++ class T (the algorithm, holding Refs, knowing
// nothing of slots). `Object<T>` is the instance layout: the object header, the borrow flag, the
// instance dict and the weak reference list where the class has them, and the T value itself.
// Methods, properties, protocol slots and constructors are ordinary C++ functions; the templates
// below generate the C entry points from their parameter types and their signature texts
// (signature.hpp), take the declared borrow for the call before its body runs, and translate
// exceptions at the boundary.
//
//     static Ref read(SupervisorCore& self, std::string_view key);
//     py::method<read>("read($self, key)", texts::kReadDoc)   // the doc lives in the folder's texts.hpp
#pragma once

#include "boundary.hpp"
#include "borrow.hpp"
#include "signature.hpp"
#include "texts.hpp"

#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py {

// A class leaves out what it does without: an instance carries a __dict__ only if its class says
// `static constexpr bool instance_dict = true`; it can be weakly referenced unless its class says
// `static constexpr bool weakly_referenced = false` (for objects Python code is never handed, of
// which a chain of versions holds one per version: every byte of those is paid per version); and
// it has a borrow flag unless its class says `static constexpr bool immutable = true` (no method
// changes it, so shared borrows of it are free and exclusive ones are refused at compile time).
template <class T>
inline constexpr bool kInstanceDict = requires {
    requires T::instance_dict;
};
template <class T>
inline constexpr bool kWeaklyReferenced = !requires {
    requires !T::weakly_referenced;
};
template <class T>
inline constexpr bool kImmutable = requires {
    requires T::immutable;
};

// The place of a slot a class does without: it takes no room in the instance.
template <int Slot>
struct Absent {};

template <class T>
struct Object {
    PyObject_HEAD [[no_unique_address]] std::conditional_t<kImmutable<T>, Absent<0>, BorrowFlag> borrow;
    [[no_unique_address]] std::conditional_t<kInstanceDict<T>, PyObject*, Absent<1>> dict;
    [[no_unique_address]] std::conditional_t<kWeaklyReferenced<T>, PyObject*, Absent<2>> weakrefs;
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// The type object of each native class, created once per process by `define_class`.
template <class T>
struct Class {
    static inline PyTypeObject* type = nullptr;
    static inline const char* short_name = "";
};

template <class T>
Object<T>* as_object(PyObject* o) noexcept {
    return reinterpret_cast<Object<T>*>(o);
}
template <class T>
bool is_instance(PyObject* o) noexcept {
    return Class<T>::type != nullptr && PyObject_TypeCheck(o, Class<T>::type);
}
template <class T>
T& native(PyObject* o) noexcept {
    return as_object<T>(o)->value();
}

// A Python instance of a native class: the object (borrowed) and its value. Use it as a
// parameter type where the code needs the Python object itself, not only the value.
template <class T>
struct Instance {
    PyObject* obj;
    T& operator*() const noexcept { return native<T>(obj); }
    T* operator->() const noexcept { return &native<T>(obj); }
    BorrowFlag& borrow() const noexcept requires(!kImmutable<T>) { return as_object<T>(obj)->borrow; }
};

template <class T>
struct FromPython<T&> {
    static T& convert(PyObject* obj) {
        if (!is_instance<T>(obj)) conversion_error(obj, Class<T>::short_name);
        return native<T>(obj);
    }
};
template <class T>
struct FromPython<Instance<T>> {
    static Instance<T> convert(PyObject* obj) {
        if (!is_instance<T>(obj)) conversion_error(obj, Class<T>::short_name);
        return {obj};
    }
};

// A class whose values never change may say that one holds nothing able to lead back to it
// (`bool acyclic() const`, say when it holds only numbers and text): its instances are then left
// out of the collector's lists, as CPython leaves out dicts of atoms, since traversing them could
// only cost time. Instances with a __dict__ (a subclass's, for one) stay tracked.
template <class T>
void untrack_if_acyclic(PyObject* obj) {
    if constexpr (requires(const T& t) {
                      { t.acyclic() } -> std::same_as<bool>;
                  }) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp == Class<T>::type && tp->tp_dictoffset == 0 && PyType_IS_GC(tp) && native<T>(obj).acyclic())
            PyObject_GC_UnTrack(obj);
    }
}

// A new Python object of class T holding `value`.
template <class T>
Ref wrap(T value) {
    PyTypeObject* tp = Class<T>::type;
    Ref obj = check(tp->tp_alloc(tp, 0));
    new (as_object<T>(obj.get())->storage) T(std::move(value));
    untrack_if_acyclic<T>(obj.get());
    return obj;
}

// A new list with `convert(element)` (a Ref) for each element of a native range.
template <class Range, class Convert>
Ref list_of(Range&& range, Convert&& convert) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(std::size(range))));
    Py_ssize_t i = 0;
    for (auto&& element : range) PyList_SET_ITEM(list.get(), i++, convert(element).release());
    return list;
}

// ---- the generated entry points -------------------------------------------------------------

namespace detail {

template <class F>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

// Which native class a self parameter refers to, and how to get it from the Python object.
template <class S>
struct self_traits;
template <class T>
struct self_traits<T&> {
    using native_type = std::remove_const_t<T>;
    static T& get(PyObject* o) { return native<native_type>(o); }
};
template <class T>
struct self_traits<Instance<T>> {
    using native_type = T;
    static Instance<T> get(PyObject* o) { return {o}; }
};

template <auto Fn>
struct Bound {
    static inline const Signature* sig = nullptr;
};

template <Access A>
struct BorrowScope;
template <>
struct BorrowScope<Access::None> {
    explicit BorrowScope(BorrowFlag&) {}
};
template <>
struct BorrowScope<Access::Shared> {
    SharedBorrow guard;
    explicit BorrowScope(BorrowFlag& f) : guard(f) {}
};
template <>
struct BorrowScope<Access::Exclusive> {
    ExclusiveBorrow guard;
    explicit BorrowScope(BorrowFlag& f) : guard(f) {}
};
template <>
struct BorrowScope<Access::Presence> {
    PresenceBorrow guard;
    explicit BorrowScope(BorrowFlag& f) : guard(f) {}
};

// The borrow an entry point takes of `self`, an instance of T, for its call. An immutable class has
// no flag: a shared borrow of it is free, and anything more is a mistake.
template <class T, Access A>
struct BorrowOf : BorrowScope<A> {
    explicit BorrowOf(PyObject* self) : BorrowScope<A>(as_object<T>(self)->borrow) {}
};
template <class T, Access A>
requires kImmutable<T>
struct BorrowOf<T, A> {
    static_assert(A == Access::None || A == Access::Shared, "an immutable class takes no exclusive borrow");
    explicit BorrowOf(PyObject*) {}
};

template <class R>
Ref result_of(auto&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return none();
    } else {
        return to_python_value(call());
    }
}

// Convert the arguments in declaration order (a braced list is evaluated left to right), then call.
template <auto Fn, std::size_t Skip, class... Pre, std::size_t... I>
Ref call_converted(const Signature& sig, PyObject** slots, std::index_sequence<I...>, Pre&&... pre) {
    using Tr = fn_traits<decltype(Fn)>;
    using Args = typename Tr::args;
    std::tuple<std::tuple_element_t<I + Skip, Args>...> converted{
        convert_arg<std::tuple_element_t<I + Skip, Args>>(sig, I, slots[I])...};
    return result_of<typename Tr::result>([&]() -> decltype(auto) {
        return std::apply([&](auto&... a) -> decltype(auto) { return Fn(pre..., a...); }, converted);
    });
}

template <auto Fn, Access A>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        using Tr = fn_traits<decltype(Fn)>;
        using SelfParam = std::tuple_element_t<0, typename Tr::args>;
        using ST = self_traits<SelfParam>;
        constexpr std::size_t N = Tr::arity - 1;
        const Signature& sig = *Bound<Fn>::sig;
        PyObject* slots[N + 1];
        Ref extra;  // the keywords a `**name` parameter collects
        bind_vector(sig, args, nargs, kwnames, slots, extra);
        BorrowOf<typename ST::native_type, A> scope(self);
        decltype(auto) s = ST::get(self);
        return call_converted<Fn, 1>(sig, slots, std::make_index_sequence<N>{}, s).release();
    });
}

template <auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        using Tr = fn_traits<decltype(Fn)>;
        constexpr std::size_t N = Tr::arity;
        const Signature& sig = *Bound<Fn>::sig;
        PyObject* slots[N + 1];
        Ref extra;  // the keywords a `**name` parameter collects
        bind_vector(sig, args, nargs, kwnames, slots, extra);
        return call_converted<Fn, 0>(sig, slots, std::make_index_sequence<N>{}).release();
    });
}

// A new instance of `subtype` from the bound arguments of the constructor `Make`.
template <class T, auto Make>
PyObject* construct(PyTypeObject* subtype, PyObject** slots) {
    using Tr = fn_traits<decltype(Make)>;
    constexpr std::size_t N = Tr::arity;
    const Signature& sig = *Bound<Make>::sig;
    T value = [&]<std::size_t... I>(std::index_sequence<I...>)->T {
        using Args = typename Tr::args;
        std::tuple<std::tuple_element_t<I, Args>...> converted{
            convert_arg<std::tuple_element_t<I, Args>>(sig, I, slots[I])...};
        return std::apply([](auto&... a) -> T { return Make(a...); }, converted);
    }
    (std::make_index_sequence<N>{});
    Ref obj = check(subtype->tp_alloc(subtype, 0));
    new (as_object<T>(obj.get())->storage) T(std::move(value));
    untrack_if_acyclic<T>(obj.get());
    return obj.release();
}

template <class T, auto Make>
PyObject* new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* slots[fn_traits<decltype(Make)>::arity + 1];
        Ref extra;
        bind_tuple(*Bound<Make>::sig, args, kwargs, slots, extra);
        return construct<T, Make>(subtype, slots);
    });
}

// Calling the class itself (not a subclass) takes this road: no argument tuple or keyword dict
// is built for the call.
template <class T, auto Make>
PyObject* vectorcall_entry(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* slots[fn_traits<decltype(Make)>::arity + 1];
        Ref extra;
        bind_vector(*Bound<Make>::sig, args, PyVectorcall_NARGS(nargsf), kwnames, slots, extra);
        return construct<T, Make>(reinterpret_cast<PyTypeObject*>(type), slots);
    });
}

template <class T>
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, texts::kNoConstructor, Class<T>::short_name);
    return nullptr;
}

template <auto Get, Access A>
PyObject* getter_entry(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        using Tr = fn_traits<decltype(Get)>;
        using ST = self_traits<std::tuple_element_t<0, typename Tr::args>>;
        BorrowOf<typename ST::native_type, A> scope(self);
        decltype(auto) s = ST::get(self);
        return result_of<typename Tr::result>([&]() -> decltype(auto) { return Get(s); }).release();
    });
}

template <auto Set, Access A>
int setter_entry(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, texts::kCantDeleteAttribute);
        return -1;
    }
    return guarded(-1, [&]() -> int {
        using Tr = fn_traits<decltype(Set)>;
        using ST = self_traits<std::tuple_element_t<0, typename Tr::args>>;
        using V = std::tuple_element_t<1, typename Tr::args>;
        BorrowOf<typename ST::native_type, A> scope(self);
        decltype(auto) s = ST::get(self);
        Set(s, from_python<V>(value));
        return 0;
    });
}

// Protocol slots: the body is a plain function over the native type, like a method's, and the
// entry takes the declared borrow before the body runs. A slot body that calls Python code (the
// target's __getattr__, __eq__, __len__, ...) can be re-entered by that code, which may call an
// exclusive member of the same object; taken first, the borrow turns that into the borrow error
// instead of letting the member replace a field the body is still using.
template <auto Fn, Access A, class... Extra>
decltype(auto) call_slot(PyObject* self, Extra... extra) {
    using ST = self_traits<std::tuple_element_t<0, typename fn_traits<decltype(Fn)>::args>>;
    BorrowOf<typename ST::native_type, A> scope(self);
    decltype(auto) s = ST::get(self);
    return Fn(s, extra...);
}

// Object results (repr, str, iter, nb_int, getattro, subscript, richcompare).
template <auto Fn, Access A, class... Extra>
PyObject* object_slot(PyObject* self, Extra... extra) {
    return guarded([&]() -> PyObject* {
        using R = typename fn_traits<decltype(Fn)>::result;
        return result_of<R>([&]() -> decltype(auto) { return call_slot<Fn, A>(self, extra...); }).release();
    });
}

// Status results: 0 after an assignment (setattro, ass_subscript; a null value asks for a
// deletion), or the truth of a bool (contains).
template <auto Fn, Access A, class... Extra>
int status_slot(PyObject* self, Extra... extra) {
    return guarded(-1, [&]() -> int {
        using R = typename fn_traits<decltype(Fn)>::result;
        if constexpr (std::is_void_v<R>) {
            call_slot<Fn, A>(self, extra...);
            return 0;
        } else {
            static_assert(std::is_same_v<R, bool>, "a status slot returns void or bool");
            return call_slot<Fn, A>(self, extra...) ? 1 : 0;
        }
    });
}

// Assignments that refuse deletion: the refusal is made here, once, after the borrow is taken, so
// the body only ever sees a value.
template <int Slot>
[[noreturn]] void refuse_deletion() {
    if constexpr (Slot == Py_tp_setattro)
        throw error(PyExc_AttributeError, texts::kCantDeleteAttribute);
    else
        throw error(PyExc_NotImplementedError, texts::kCantDeleteItem);
}

template <int Slot, auto Fn, Access A>
int assign_slot(PyObject* self, PyObject* key, PyObject* value) {
    return guarded(-1, [&]() -> int {
        using ST = self_traits<std::tuple_element_t<0, typename fn_traits<decltype(Fn)>::args>>;
        BorrowOf<typename ST::native_type, A> scope(self);
        if (value == nullptr) refuse_deletion<Slot>();
        decltype(auto) s = ST::get(self);
        Fn(s, key, value);
        return 0;
    });
}

// A callable handed to Python code that runs `Fn` over the value it carries.
template <auto Fn, class T>
PyObject* carried_entry(PyObject* capsule, PyObject*) {
    auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, nullptr));
    if (value == nullptr) return nullptr;
    return guarded([&]() -> PyObject* {
        using R = typename fn_traits<decltype(Fn)>::result;
        return result_of<R>([&]() -> decltype(auto) { return Fn(*value); }).release();
    });
}

template <class T>
void drop_carried(PyObject* capsule) {
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, nullptr));
}

template <auto Fn, Access A>
Py_ssize_t length_slot(PyObject* self) {
    return guarded(Py_ssize_t(-1), [&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(call_slot<Fn, A>(self)); });
}

template <auto Fn, Access A>
Py_hash_t hash_slot(PyObject* self) {
    return guarded(Py_hash_t(-1), [&]() -> Py_hash_t {
        const auto h = static_cast<Py_hash_t>(call_slot<Fn, A>(self));
        return h == -1 ? -2 : h;  // -1 tells the interpreter that an error is set
    });
}

template <int>
inline constexpr bool unsupported_slot = false;

template <class T>
Ref native_repr(T& self) {
    return str(self.repr());
}

template <auto Fn>
const Signature& bind_signature(const char* text, std::string_view callable_name = {}) {
    const Signature& sig = parse_signature(text, callable_name);
    Bound<Fn>::sig = &sig;
    return sig;
}

const char* doc_with_signature(const Signature& sig, const char* doc);

}  // namespace detail

// ---- declarations used by the bindings ----------------------------------------------------

template <auto Fn, Access A = Access::Shared>
PyMethodDef method(const char* signature, const char* doc = nullptr) {
    const Signature& sig = detail::bind_signature<Fn>(signature);
    return {persist(sig.name),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_entry<Fn, A>)),
            METH_FASTCALL | METH_KEYWORDS, detail::doc_with_signature(sig, doc)};
}

template <auto Fn>
PyMethodDef static_method(const char* signature, const char* doc = nullptr) {
    const Signature& sig = detail::bind_signature<Fn>(signature);
    return {persist(sig.name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::function_entry<Fn>)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, detail::doc_with_signature(sig, doc)};
}

// A module-level function.
template <auto Fn>
PyMethodDef function(const char* signature, const char* doc = nullptr) {
    const Signature& sig = detail::bind_signature<Fn>(signature);
    return {persist(sig.name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::function_entry<Fn>)),
            METH_FASTCALL | METH_KEYWORDS, detail::doc_with_signature(sig, doc)};
}

template <auto Get, Access A = Access::Shared>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return {name, &detail::getter_entry<Get, A>, nullptr, doc, nullptr};
}

template <auto Get, auto Set, Access GA = Access::Shared, Access SA = Access::Exclusive>
requires(!std::is_same_v<decltype(Set), Access>)  // property<Get, Access::None> is a getter's access
    PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return {name, &detail::getter_entry<Get, GA>, &detail::setter_entry<Set, SA>, doc, nullptr};
}

// A protocol slot of a class from a function over its native type, whose first parameter is the
// object (`T&` or `Instance<T>`) and whose others are the slot's own arguments, unconverted:
//
//     Ref getattro(Instance<SupervisorProxy> self, PyObject* name);
//     py::slot<Py_tp_getattro, getattro>()                       // shared borrow for the call
//     void assign(ContextGuard& self, PyObject* key, PyObject* value);   // value null: delete
//     py::slot<Py_mp_ass_subscript, assign, Access::Exclusive>()
//
// Results: a Ref (or any value a method may return) for repr, str, iter, aiter, anext, nb_int, getattro,
// subscript, the in-place operators |= and += (PyObject* other; the object is always the left
// operand) and richcompare (PyObject* other, int op); void for setattro and ass_subscript;
// bool for contains; an integer for length and hash. Errors are thrown, as everywhere.
template <int Slot, auto Fn, Access A = Access::Shared>
PyType_Slot slot() {
    using namespace detail;
    void* entry;
    if constexpr (Slot == Py_tp_repr || Slot == Py_tp_str || Slot == Py_tp_iter || Slot == Py_nb_int ||
                  Slot == Py_am_aiter || Slot == Py_am_anext) {
        entry = reinterpret_cast<void*>(static_cast<unaryfunc>(&object_slot<Fn, A>));
    } else if constexpr (Slot == Py_tp_getattro || Slot == Py_mp_subscript || Slot == Py_nb_inplace_or ||
                         Slot == Py_nb_inplace_add) {
        entry = reinterpret_cast<void*>(static_cast<binaryfunc>(&object_slot<Fn, A, PyObject*>));
    } else if constexpr (Slot == Py_tp_richcompare) {
        entry = reinterpret_cast<void*>(static_cast<richcmpfunc>(&object_slot<Fn, A, PyObject*, int>));
    } else if constexpr (Slot == Py_tp_setattro || Slot == Py_mp_ass_subscript) {
        entry = reinterpret_cast<void*>(static_cast<objobjargproc>(&status_slot<Fn, A, PyObject*, PyObject*>));
    } else if constexpr (Slot == Py_sq_contains) {
        entry = reinterpret_cast<void*>(static_cast<objobjproc>(&status_slot<Fn, A, PyObject*>));
    } else if constexpr (Slot == Py_mp_length || Slot == Py_sq_length) {
        entry = reinterpret_cast<void*>(static_cast<lenfunc>(&length_slot<Fn, A>));
    } else if constexpr (Slot == Py_tp_hash) {
        entry = reinterpret_cast<void*>(static_cast<hashfunc>(&hash_slot<Fn, A>));
    } else {
        static_assert(unsupported_slot<Slot>, "no entry shape declared for this slot");
    }
    return {Slot, entry};
}

namespace detail {
template <auto Fn>
PyObject* operator_entry(PyObject* left, PyObject* right) {
    return guarded([&]() -> PyObject* { return Fn(left, right).release(); });
}
}  // namespace detail

// A binary operator slot (nb_or, nb_add): either operand may be the class's instance, so the body
// is `Ref(PyObject* left, PyObject* right)`, takes no borrow and finds its instance itself;
// NotImplemented lets Python try the other operand.
template <int Slot, auto Fn>
PyType_Slot operator_slot() {
    static_assert(Slot == Py_nb_or || Slot == Py_nb_add, "a binary operator slot");
    return {Slot, reinterpret_cast<void*>(static_cast<binaryfunc>(&detail::operator_entry<Fn>))};
}

// An assignment slot (setattro, ass_subscript) whose class refuses deletion: the body, `void(T&,
// PyObject* key, PyObject* value)`, is never called without a value; a deletion raises
// AttributeError "can't delete attribute" (setattro) or NotImplementedError "can't delete item".
template <int Slot, auto Fn, Access A = Access::Shared>
PyType_Slot assign_slot() {
    static_assert(Slot == Py_tp_setattro || Slot == Py_mp_ass_subscript, "an assignment slot");
    return {Slot, reinterpret_cast<void*>(static_cast<objobjargproc>(&detail::assign_slot<Slot, Fn, A>))};
}

// tp_hash of a class whose instances are mutable views, and so unhashable: hash() raises
// TypeError, and the class's __hash__ is None.
inline PyType_Slot unhashable() {
    return {Py_tp_hash, reinterpret_cast<void*>(static_cast<hashfunc>(&PyObject_HashNotImplemented))};
}

namespace detail {
inline PyObject* same_object(PyObject* self) { return Py_NewRef(self); }

template <class T, auto Result>
PyObject* settled_next(PyObject* self) {
    // The StopIteration is made with the value as its one argument, so that a tuple stays one value.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, Result(native<T>(self)));
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

template <class T, auto Result>
PySendResult settled_send(PyObject* self, PyObject*, PyObject** result) {
    *result = Py_NewRef(Result(native<T>(self)));
    return PYGEN_RETURN;
}
}  // namespace detail

// The slots of an awaitable that is settled already, as a done future is: `await obj` (and
// `yield from obj`) ends at once with `Result(value)`, a borrowed object (`PyObject*(T&)`, which
// cannot fail), without a turn of the event loop. Declare all four: Py_am_await and Py_tp_iter
// (the object is its own iterator), Py_tp_iternext (the value rides a StopIteration) and
// Py_am_send (the same without the exception, where the interpreter asks for it).
template <int Slot, class T, auto Result>
PyType_Slot settled_slot() {
    if constexpr (Slot == Py_am_await || Slot == Py_tp_iter) {
        return {Slot, reinterpret_cast<void*>(static_cast<unaryfunc>(&detail::same_object))};
    } else if constexpr (Slot == Py_tp_iternext) {
        return {Slot, reinterpret_cast<void*>(static_cast<iternextfunc>(&detail::settled_next<T, Result>))};
    } else {
        static_assert(Slot == Py_am_send, "a slot of the await protocol");
        return {Slot, reinterpret_cast<void*>(static_cast<sendfunc>(&detail::settled_send<T, Result>))};
    }
}

// A native function over `self` called from C code of the module that reports failure as -1 with
// an exception set (a hook between subsystems): the borrow and the boundary of a slot. Returns 0
// for a void `Fn`, or 1 and 0 for the truth of a bool one.
template <auto Fn, Access A = Access::Shared, class... Extra>
int status_call(PyObject* self, Extra... extra) {
    return detail::status_slot<Fn, A, Extra...>(self, extra...);
}

// A Python callable without parameters (`name()`) that runs `Fn(value)`, for callbacks handed to
// Python code (a completion scheduled on an event loop). The callable owns `value`; the call goes
// through the boundary and returns what `Fn` returns, as a method would.
template <auto Fn, class T>
Ref carrying_callable(const char* name, T value) {
    static PyMethodDef def = {name, &detail::carried_entry<Fn, T>, METH_NOARGS, nullptr};
    auto held = std::make_unique<T>(std::move(value));
    Ref capsule = check(PyCapsule_New(held.get(), nullptr, &detail::drop_carried<T>));
    held.release();  // the capsule owns it now
    return check(PyCFunction_New(&def, capsule.get()));
}

// tp_repr of a class whose native value renders itself with `repr()`.
template <class T, Access A = Access::Shared>
PyType_Slot repr_slot() {
    return slot<Py_tp_repr, &detail::native_repr<T>, A>();
}

struct ClassDef {
    const char* name;                 // "norva_core.Name" (qualified) or "Name" (no module)
    const char* signature = nullptr;  // constructor signature, e.g. "(key, size=0)"
    const char* doc = nullptr;
    bool subclassable = false;
    std::vector<PyMethodDef> methods = {};
    std::vector<PyGetSetDef> properties = {};
    std::vector<PyType_Slot> slots = {};  // extra slots: repr, comparisons, ...
};

namespace detail {
PyTypeObject* build_type(const ClassDef& def, PyType_Slot* base_slots, std::size_t nbase, int basicsize,
                         Py_ssize_t dict_offset, Py_ssize_t weaklist_offset, bool gc);
}

// Every native class makes one of two choices, and define_class refuses to compile without it:
//  - it lets the collector see the Python references it holds, with `int traverse(visitproc,
//    void*)` (visit each one) and `void clear()` (drop them); its instances are then tracked;
//  - or it declares that it holds none, with `static constexpr bool holds_no_objects = true;`
//    (numbers, text, native structures). Its instances are then not tracked by the collector.
// A class that gains a py::Ref must then move from the second kind to the first.
template <class T>
concept Traversable = requires(T& t, visitproc visit, void* arg) {
    { t.traverse(visit, arg) } -> std::same_as<int>;
    t.clear();
};
template <class T>
concept HasTraverse = requires(T& t, visitproc visit, void* arg) {
    t.traverse(visit, arg);
};
template <class T>
concept HoldsNoObjects = requires {
    requires T::holds_no_objects;
};

// Create the type object of T, once per process. `Make` is the constructor, a function returning a
// T from the converted arguments, or nullptr for classes that Python cannot instantiate.
template <class T, auto Make = nullptr>
PyTypeObject* define_class(const ClassDef& def) {
    static_assert(!HasTraverse<T> || Traversable<T>,
                  "a native class with traverse() needs clear() too, or the collector never sees it");
    static_assert(Traversable<T> || HoldsNoObjects<T>,
                  "a native class either traverses its Python references (traverse and clear) or declares "
                  "`static constexpr bool holds_no_objects = true`");
    static_assert(!(Traversable<T> && HoldsNoObjects<T>),
                  "a native class that traverses Python references cannot declare that it holds none");
    if (Class<T>::type != nullptr) return Class<T>::type;
    const char* dot = std::strrchr(def.name, '.');
    Class<T>::short_name = dot ? dot + 1 : def.name;
    constexpr bool gc = Traversable<T>;
    constexpr bool track = gc || kInstanceDict<T>;

    static destructor dealloc = [](PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
        // Without the GIL another thread may be dropping a weak reference to this object, which
        // changes the list under CPython's lock for it: the list is then always cleared there, as
        // CPython's own types do, instead of read here first.
        if constexpr (kWeaklyReferenced<T>) {
            if (kFreeThreaded || as_object<T>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
        }
        if constexpr (kInstanceDict<T>) Py_CLEAR(as_object<T>(self)->dict);
        as_object<T>(self)->value().~T();
        tp->tp_free(self);
        Py_DECREF(tp);
    };
    std::vector<PyType_Slot> base = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)}};
    if constexpr (std::is_same_v<decltype(Make), std::nullptr_t>) {
        base.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::no_constructor<T>)});
    } else {
        detail::bind_signature<Make>(def.signature ? def.signature : "()", Class<T>::short_name);
        base.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::new_entry<T, Make>)});
    }
    if (track) {
        static traverseproc traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if constexpr (kInstanceDict<T>) Py_VISIT(as_object<T>(self)->dict);
            if constexpr (gc) return as_object<T>(self)->value().traverse(visit, arg);
            return 0;
        };
        static inquiry clear = [](PyObject* self) -> int {
            if constexpr (kInstanceDict<T>) Py_CLEAR(as_object<T>(self)->dict);
            if constexpr (gc) as_object<T>(self)->value().clear();
            return 0;
        };
        base.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
        base.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
    }
    Py_ssize_t dict_offset = 0, weaklist_offset = 0;
    if constexpr (kInstanceDict<T>) dict_offset = offsetof(Object<T>, dict);
    if constexpr (kWeaklyReferenced<T>) weaklist_offset = offsetof(Object<T>, weakrefs);
    PyTypeObject* tp = detail::build_type(def, base.data(), base.size(), static_cast<int>(sizeof(Object<T>)),
                                          dict_offset, weaklist_offset, track);
    if constexpr (!std::is_same_v<decltype(Make), std::nullptr_t>) {
        tp->tp_vectorcall = &detail::vectorcall_entry<T, Make>;  // never inherited by subclasses
    }
    Class<T>::type = tp;
    return tp;
}

}  // namespace py
