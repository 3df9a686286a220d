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

// The counts are read under the channel's lock, as a publish takes it (with the interpreter lock).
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

py::Ref recv_async(SignalReceiver& self) {
    // The module is imported once (the main interpreter's, like every object the module keeps);
    // its get_running_loop is looked up at each call.
    static PyObject* asyncio = nullptr;
    if (asyncio == nullptr) asyncio = py::check(PyImport_ImportModule("asyncio")).release();
    py::Ref loop = py::check(PyObject_CallMethodNoArgs(asyncio, NORVA_ID("get_running_loop")));
    py::Ref future = py::check(PyObject_CallMethodNoArgs(loop.get(), NORVA_ID("create_future")));
    receive_async(self.rx, std::move(loop), future.copy());
    return future;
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
    return py::define_class<SignalReceiver>({
        .name = "norva_core.SignalReceiver",
        .methods =
            {
                py::method<recv>("recv($self)", texts::kRecvDoc),
                py::method<recv_async>("recv_async($self)", texts::kRecvAsyncDoc),
            },
        .slots = {py::slot<Py_tp_repr, receiver_repr>()},
    });
}

py::Ref new_hub(std::shared_ptr<Sender> sender) { return py::wrap(SignalHub{std::move(sender)}); }

}  // namespace norva::signals
