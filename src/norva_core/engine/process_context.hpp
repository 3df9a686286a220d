// ProcessContext: what one run of a process receives. It bundles the State the process reads,
// its private local values, the transaction it writes through (if any) and the outbox its
// messages are queued in; `domain` and `global` come back as capability-checked proxies.
#pragma once

#include "../py/object.hpp"
#include "outbox.hpp"

namespace norva::engine {

struct ProcessContext {
    py::Ref state;  // a State object
    py::Ref local;  // a dict
    SharedOutbox outbox;
    py::Ref tx;  // a Transaction object, or empty

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(state.get());
        Py_VISIT(local.get());
        Py_VISIT(tx.get());
        return OutboxList::traverse(outbox, visit, arg);
    }
    void clear() {
        // The local dict is emptied rather than dropped, so the context stays whole for code that
        // still reaches it while a cycle is collected.
        if (local) PyDict_Clear(local.get());
        tx.reset();
    }
};

// A new context object on `state` (a State), with an empty local dict. With a transaction its
// messages go to the transaction's outbox; without one to a new, private outbox.
py::Ref new_process_context(PyObject* state, PyObject* tx);

}  // namespace norva::engine
