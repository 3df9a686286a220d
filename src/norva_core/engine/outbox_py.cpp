// Python faces of queued messages: OutboxMsg, Outbox and OutboxCollector.
#include "../py/text.hpp"
#include "engine_py.hpp"
#include "outbox.hpp"
#include "texts.hpp"

namespace norva::engine {

namespace {

// The Python classes hold these; each is a distinct native type.
struct OutboxHandle {
    // Shared with the list's owner and with every other handle made on it.
    SharedOutbox list;
    int traverse(visitproc visit, void* arg) { return OutboxList::traverse(list, visit, arg); }
    void clear() {
        // Empties the list only when this handle is its sole holder, releasing the taken messages
        // here; a list its owner still holds keeps them.
        if (list && list.use_count() == 1) list->take_all();
    }
};
struct CollectorHandle : OutboxHandle {};

// The message takes its own reference to the payload, and its failed_deliveries starts at zero.
Message make_message(std::string topic, PyObject* payload) { return {std::move(topic), py::Ref::borrow(payload)}; }
std::string topic(Message& m) { return m.topic; }
py::Ref payload(Message& m) { return m.payload.copy(); }

// Pickled and copied as OutboxMsg(topic, payload): a copy is a new message, as a queued one is.
py::Ref reduce_message(py::Instance<Message> self) {
    // The tuple is (type, (topic, payload)), so unpickling or copying calls the constructor and
    // makes a fresh message.
    py::Ref t = py::str(self->topic);
    return py::check(
        Py_BuildValue("(O(OO))", reinterpret_cast<PyObject*>(Py_TYPE(self.obj)), t.get(), self->payload.get()));
}

py::Ref message_repr(Message& m) {
    py::Ref t = py::str(m.topic);
    py::Ref payload = m.payload.copy();  // its repr runs code
    return py::check(PyUnicode_FromFormat(texts::kOutboxMsgRepr, t.get(), payload.get()));
}

// A new OutboxMsg with the same topic and payload object, its failed_deliveries back at zero.
py::Ref copy_of(const py::Ref& msg) { return py::wrap(py::native<Message>(msg.get()).copy()); }

// The messages property hands out copies, so the queued objects stay referenced only by the list.
py::Ref messages_of(const OutboxList& list) { return py::list_of(list.snapshot(), copy_of); }
py::Ref handed_out(std::vector<py::Ref> taken) {
    // Taken messages are moved into the result without copying: each leaves the list for good and
    // is handed out once.
    return py::list_of(taken, [](py::Ref& m) { return std::move(m); });
}

OutboxHandle make_outbox() { return {std::make_shared<OutboxList>()}; }

void outbox_add(OutboxHandle& self, py::Instance<Message> msg) {
    // The queued item is a copy, never the caller's own object, which keeps the list the only
    // holder of what it queues.
    py::Ref copy = queued_copy(msg.obj);
    // The diagnostic line is written before the message is appended.
    py::write_diagnostic(py::fmt(texts::kOutboxAddLine, msg->topic));
    self.list->append(std::move(copy));
}
py::Ref outbox_messages(OutboxHandle& self) { return messages_of(*self.list); }

// The same copying append as outbox_add, but with no diagnostic line.
void collector_add(CollectorHandle& self, py::Instance<Message> msg) { self.list->append(queued_copy(msg.obj)); }
std::size_t collector_len(CollectorHandle& self) { return self.list->size(); }
// Empties the list and returns its messages in the order they were queued.
py::Ref collector_drain(CollectorHandle& self) { return handed_out(self.list->take_all()); }

}  // namespace

void move_messages(OutboxList& from, OutboxList& to) {
    // from's lock is released before append_all takes to's, so the two mutexes are never held
    // together.
    std::vector<py::Ref> moved = from.take_all();
    if (!moved.empty()) to.append_all(std::move(moved));
}

py::Ref queued_copy(PyObject* msg) { return py::wrap(py::native<Message>(msg).copy()); }
// CollectorHandle derives from OutboxHandle, hence the nested braces around the list.
py::Ref collector_object(SharedOutbox list) { return py::wrap(CollectorHandle{{std::move(list)}}); }
py::Ref outbox_object(SharedOutbox list) { return py::wrap(OutboxHandle{std::move(list)}); }

PyTypeObject* outbox_msg_type() {
    return py::define_class<Message, make_message>({
        .name = "norva_core.OutboxMsg",
        .signature = "(topic, payload)",
        .methods = {py::method<reduce_message>("__reduce__($self)")},
        .properties = {py::property<topic>("topic"), py::property<payload>("payload")},
        .slots = {py::slot<Py_tp_repr, message_repr>()},
    });
}

PyTypeObject* outbox_type() {
    return py::define_class<OutboxHandle, make_outbox>({
        .name = "norva_core.Outbox",
        .signature = "()",
        .methods = {py::method<outbox_add>("add($self, msg)")},
        .properties = {py::property<outbox_messages>("messages")},
    });
}

PyTypeObject* outbox_collector_type() {
    // Unlike the other two classes it is defined without a make function; collector_object wraps a
    // list that already exists.
    return py::define_class<CollectorHandle>({
        .name = "norva_core.OutboxCollector",
        .doc = texts::kOutboxCollectorDoc,
        .methods =
            {
                py::method<collector_add>("add($self, msg)"),
                py::method<collector_len>("len($self)", texts::kCollectorLenDoc),
                py::method<collector_drain>("drain($self)", texts::kCollectorDrainDoc),
            },
    });
}

}  // namespace norva::engine
