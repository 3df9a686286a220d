// Python faces of SignalHub and SignalReceiver.
#include "signal_hub_py.hpp"

#include "../py/compat.hpp"
#include "../py/gil_mutex.hpp"
#include "texts.hpp"

#include <chrono>

namespace norva::signals {

namespace {

// A live receiver: counted by the channel from subscribe until the Python object goes.
struct SignalReceiver {
    // See SignalHub: what a pending receive holds belongs to the channel.
    static constexpr bool holds_no_objects = true;
    std::shared_ptr<ReceiverState> rx;

    explicit SignalReceiver(std::shared_ptr<ReceiverState> r) : rx(std::move(r)) {}
    SignalReceiver(SignalReceiver&& other) noexcept = default;
    ~SignalReceiver() {
        if (rx) release_receiver(*rx);
    }
};

SignalHub make_hub() { return SignalHub{std::make_shared<Sender>()}; }

std::size_t publish(SignalHub& self, std::string_view msg) { return self.sender->publish(msg); }

// The counts are read under the channel's lock, as a publish takes it.
py::Ref hub_repr(SignalHub& self) {
    Channel& ch = *self.sender->channel();
    std::size_t receivers = 0;
    std::uint64_t published = 0;
    {
        std::lock_guard lock(ch.mutex);
        receivers = ch.receivers;
        published = ch.head;
    }
    return py::str(py::fmt(texts::kHubRepr, receivers, published));
}

py::Ref receiver_repr(SignalReceiver& self) {
    Channel& ch = *self.rx->channel;
    std::uint64_t position = 0, pending = 0;
    bool closed = false;
    {
        std::lock_guard lock(ch.mutex);
        position = self.rx->position;
        pending = ch.head - position;
        closed = ch.closed;
    }
    return py::str(py::fmt(closed ? texts::kReceiverClosedRepr : texts::kReceiverRepr, position, pending));
}

py::Ref subscribe(SignalHub& self) { return py::wrap(SignalReceiver(self.sender->subscribe())); }

[[noreturn]] void raise_for(Take taken, std::uint64_t missed) {
    if (taken == Take::Lagged) throw py::error(PyExc_RuntimeError, py::fmt(texts::kChannelLagged, missed));
    throw py::error(PyExc_StopAsyncIteration, texts::kChannelClosed);
}

py::Ref recv(SignalReceiver& self) {
    std::shared_ptr<ReceiverState> rx = self.rx;
    Channel& ch = *rx->channel;
    std::string message;
    std::uint64_t missed = 0;
    Take taken = Take::Empty;
    while (true) {
        bool got = false;
        {
            py::AllowThreads nogil;
            std::unique_lock lock(ch.mutex);
            got = ch.ready.wait_for(lock, std::chrono::milliseconds(100), [&] {
                taken = ch.take(*rx, message, missed);
                return taken != Take::Empty;
            });
        }
        if (got) break;
        // The wait has no limit, but Ctrl-C must still end it.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set{};
    }
    if (taken != Take::Message) raise_for(taken, missed);
    return py::str(message);
}

// The module is imported once (the main interpreter's, like every object the module keeps).
PyObject* asyncio_module() {
    static py::OnceObject asyncio;
    return asyncio.get([] { return py::check(PyImport_ImportModule("asyncio")); });
}

// A receive that found its message waiting: a future that is done already, of asyncio's duck-typed
// kind (`asyncio.isfuture` holds; every asyncio function that takes futures takes it). It answers
// as a done asyncio.Future does, and awaiting it returns the message with no turn of the loop and
// none of a Future's bookkeeping (a Future is made, settled, then iterated).
struct ReceivedSignal {
    py::Ref loop;
    py::Ref message;

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(loop.get());
        Py_VISIT(message.get());
        return 0;
    }
    void clear() {
        loop = {};
        message = {};
    }
};

PyObject* received_message(ReceivedSignal& self) { return self.message.get(); }
py::Ref received_result(ReceivedSignal& self) { return self.message.copy(); }
py::Ref received_loop(ReceivedSignal& self) { return self.loop.copy(); }
py::Ref received_exception(ReceivedSignal&) { return py::none(); }
bool received_done(ReceivedSignal&) { return true; }
bool received_cancelled(ReceivedSignal&) { return false; }
bool received_cancel(ReceivedSignal&, PyObject*) { return false; }              // too late, as for any done future
std::size_t received_remove_callback(ReceivedSignal&, PyObject*) { return 0; }  // none waits

// A done future runs a new callback soon, on its loop, in the context given or the current one.
void received_add_callback(py::Instance<ReceivedSignal> self, PyObject* fn, PyObject* context) {
    PyObject* args[] = {self->loop.get(), fn, self.obj, context};
    py::Ref names = py::check(Py_BuildValue("(s)", "context"));
    py::check(PyObject_VectorcallMethod(NORVA_ID("call_soon"), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

[[noreturn]] void settled_already() {
    py::Ref error = py::check(PyObject_GetAttrString(asyncio_module(), "InvalidStateError"));
    throw py::error(error.get(), texts::kReceivedSettled);
}
void received_set_result(ReceivedSignal&, PyObject*) { settled_already(); }
void received_set_exception(ReceivedSignal&, PyObject*) { settled_already(); }

py::Ref received_repr(ReceivedSignal& self) {
    return py::check(PyUnicode_FromFormat(texts::kReceivedRepr, self.message.get()));
}

py::Ref recv_async(SignalReceiver& self) {
    // get_running_loop is looked up at each call.
    py::Ref loop = py::check(PyObject_CallMethodNoArgs(asyncio_module(), NORVA_ID("get_running_loop")));
    py::Ref text;
    std::uint64_t missed = 0;
    const Take taken = receive_now(*self.rx, text, missed);
    if (taken == Take::Message) return py::wrap(ReceivedSignal{std::move(loop), std::move(text)});
    py::Ref future = py::check(PyObject_CallMethodNoArgs(loop.get(), NORVA_ID("create_future")));
    if (taken == Take::Empty)
        receive_async(self.rx, std::move(loop), future.copy());
    else
        settle(future.get(), taken, std::move(text), missed);
    return future;
}

// `async for text in receiver`: each step is a recv_async, and the loop ends where recv_async
// raises StopAsyncIteration (the hub is gone and every message was taken).
py::Ref receiver_aiter(py::Instance<SignalReceiver> self) { return py::Ref::borrow(self.obj); }

PyTypeObject* received_signal_type() {
    PyTypeObject*
        tp =
            py::define_class<ReceivedSignal>(
                {
                    .name = "norva_core.ReceivedSignal",
                    .doc = texts::kReceivedDoc,
                    .methods =
                        {
                            // Settled for good: no borrow to take.
                            py::method<received_result, py::Access::None>("result($self)"),
                            py::method<received_exception, py::Access::None>("exception($self)"),
                            py::method<received_done, py::Access::None>("done($self)"),
                            py::method<received_cancelled, py::Access::None>("cancelled($self)"),
                            py::method<received_cancel, py::Access::None>("cancel($self, msg=None)"),
                            py::method<received_loop, py::Access::None>("get_loop($self)"),
                            py::method<received_add_callback, py::Access::None>(
                                "add_done_callback($self, fn, *, context=None)"),
                            py::method<received_remove_callback, py::Access::None>("remove_done_callback($self, fn)"),
                            py::method<received_set_result, py::Access::None>("set_result($self, result)"),
                            py::method<received_set_exception, py::Access::None>("set_exception($self, exception)"),
                        },
                    .slots =
                        {
                            py::slot<Py_tp_repr, received_repr, py::Access::None>(),
                            py::settled_slot<Py_am_await, ReceivedSignal, received_message>(),
                            py::settled_slot<Py_tp_iter, ReceivedSignal, received_message>(),
                            py::settled_slot<Py_tp_iternext, ReceivedSignal, received_message>(),
                            py::settled_slot<Py_am_send, ReceivedSignal, received_message>(),
                        },
                });
    // What asyncio looks for in a future: False, as a future that was never yielded to a task has it.
    py::check_status(PyDict_SetItemString(tp->tp_dict, "_asyncio_future_blocking", Py_False));
    PyType_Modified(tp);
    return tp;
}

}  // namespace

PyTypeObject* signal_hub_type() {
    return py::define_class<SignalHub, make_hub>({
        .name = "norva_core.SignalHub",
        .signature = "()",
        .methods =
            {
                py::method<publish>("publish($self, msg)"),
                py::method<subscribe>("subscribe($self)"),
            },
        .slots = {py::slot<Py_tp_repr, hub_repr>()},
    });
}

PyTypeObject* signal_receiver_type() {
    received_signal_type();
    return py::define_class<SignalReceiver>({
        .name = "norva_core.SignalReceiver",
        .methods =
            {
                py::method<recv>("recv($self)", texts::kRecvDoc),
                py::method<recv_async>("recv_async($self)", texts::kRecvAsyncDoc),
            },
        .slots = {py::slot<Py_tp_repr, receiver_repr>(), py::slot<Py_am_aiter, receiver_aiter, py::Access::None>(),
                  py::slot<Py_am_anext, recv_async>()},
    });
}

py::Ref new_hub(std::shared_ptr<Sender> sender) { return py::wrap(SignalHub{std::move(sender)}); }

}  // namespace norva::signals
