#include "channel.hpp"

#include "../py/boundary.hpp"
#include "../py/compat.hpp"
#include "../py/object.hpp"
#include "../py/text.hpp"
#include "texts.hpp"

#include <algorithm>
#include <iterator>

namespace norva::signals {

Take Channel::take(ReceiverState& rx, std::string& message, std::uint64_t& missed) {
    if (head - rx.position > WINDOW) {
        missed = head - WINDOW - rx.position;
        rx.position = head - WINDOW;
        return Take::Lagged;
    }
    if (rx.position < head) {
        message = ring[rx.position % WINDOW];
        ++rx.position;
        return Take::Message;
    }
    return closed ? Take::Closed : Take::Empty;
}

Take Channel::take_text(ReceiverState& rx, py::Ref& text, std::uint64_t& missed) {
    if (head - rx.position > WINDOW || rx.position >= head) {
        std::string unused;
        return take(rx, unused, missed);
    }
    const std::size_t slot = rx.position % WINDOW;
    if (texts[slot] == nullptr) texts[slot] = py::str(ring[slot]).release();
    text = py::Ref::borrow(texts[slot]);
    ++rx.position;
    return Take::Message;
}

Channel::~Channel() {
    for (PyObject* text : texts) Py_XDECREF(text);
}

Sender::Sender() : channel_(std::make_shared<Channel>()) {}

Sender::~Sender() {
    std::vector<std::shared_ptr<AsyncWaiter>> parked;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->closed = true;
        parked.swap(channel_->waiters);
    }
    channel_->ready.notify_all();
    wake(std::move(parked));
}

std::size_t Sender::publish(std::string_view message) {
    std::vector<std::shared_ptr<AsyncWaiter>> parked;
    std::size_t delivered;
    {
        std::lock_guard lock(channel_->mutex);
        delivered = channel_->receivers;
        if (delivered == 0) return 0;
        const std::size_t slot = channel_->head % WINDOW;
        channel_->ring[slot].assign(message);
        Py_CLEAR(channel_->texts[slot]);
        ++channel_->head;
        parked.swap(channel_->waiters);
    }
    channel_->ready.notify_all();
    wake(std::move(parked));
    return delivered;
}

std::shared_ptr<ReceiverState> Sender::subscribe() {
    auto rx = std::make_shared<ReceiverState>();
    rx->channel = channel_;
    std::lock_guard lock(channel_->mutex);
    rx->position = channel_->head;
    ++channel_->receivers;
    return rx;
}

void release_receiver(ReceiverState& rx) {
    std::lock_guard lock(rx.channel->mutex);
    --rx.channel->receivers;
}

void settle(PyObject* future, Take taken, py::Ref text, std::uint64_t missed) {
    py::Ref outcome;
    if (taken == Take::Message) {
        outcome = std::move(text);
    } else if (taken == Take::Lagged) {
        outcome =
            py::check(PyObject_CallFunction(PyExc_RuntimeError, "s", py::fmt(texts::kChannelLagged, missed).c_str()));
    } else {
        outcome = py::check(PyObject_CallFunction(PyExc_StopAsyncIteration, "s", texts::kChannelClosed));
    }
    py::check(PyObject_CallMethodOneArg(
        future, taken == Take::Message ? NORVA_ID("set_result") : NORVA_ID("set_exception"), outcome.get()));
}

namespace {

bool future_done(PyObject* future) {
    py::Ref done = py::Ref::steal(PyObject_CallMethodNoArgs(future, NORVA_ID("done")));
    if (!done) {
        PyErr_Clear();
        return true;  // a future that cannot answer is not waited for
    }
    return PyObject_IsTrue(done.get()) != 0;
}

// Parked waiters of `loop` (the loop running in this thread) whose futures were cancelled
// meanwhile leave, so abandoned receives do not accumulate. Only this loop's futures are asked: a
// future belongs to its loop's thread, and the waiters of other loops are asked by theirs, or
// dropped when the next publish completes them. Asking a future runs Python code (a loop may make
// futures of its own class), so the futures are asked with no lock held; a waiter is then removed
// only if it is still parked, since a publish may have woken it meanwhile. A future that is done
// stays done.
void drop_abandoned(Channel& ch, std::vector<std::shared_ptr<AsyncWaiter>> parked, PyObject* loop) {
    std::erase_if(parked, [loop](const auto& w) { return w->loop.get() != loop || !future_done(w->future.get()); });
    if (parked.empty()) return;
    std::vector<std::shared_ptr<AsyncWaiter>> removed;  // released after the lock
    {
        std::lock_guard lock(ch.mutex);
        auto keep = std::stable_partition(ch.waiters.begin(), ch.waiters.end(), [&](const auto& w) {
            return std::find(parked.begin(), parked.end(), w) == parked.end();
        });
        std::move(keep, ch.waiters.end(), std::back_inserter(removed));
        ch.waiters.erase(keep, ch.waiters.end());
    }
}

// Runs on the waiter's event loop. Taking the message only here means a receive cancelled before
// its completion ran consumes nothing.
void complete(std::shared_ptr<AsyncWaiter>& held) {
    std::shared_ptr<AsyncWaiter> waiter = held;
    if (future_done(waiter->future.get())) return;
    Channel& ch = *waiter->receiver->channel;
    py::Ref text;
    std::uint64_t missed = 0;
    Take taken;
    std::vector<std::shared_ptr<AsyncWaiter>> parked;
    {
        std::lock_guard lock(ch.mutex);
        taken = ch.take_text(*waiter->receiver, text, missed);
        if (taken == Take::Empty) {
            // Another receive got there first: park again.
            ch.waiters.push_back(waiter);
            parked = ch.waiters;
        }
    }
    if (taken == Take::Empty) {
        drop_abandoned(ch, std::move(parked), waiter->loop.get());
        return;
    }
    settle(waiter->future.get(), taken, std::move(text), missed);
}

}  // namespace

void wake(std::vector<std::shared_ptr<AsyncWaiter>> waiters) {
    if (waiters.empty()) return;
    py::KeepPendingError keep;  // waking may happen on an error path; keep its exception
    for (auto& w : waiters) {
        py::Ref fn;
        try {
            fn = py::carrying_callable<complete>("signal_receive_completion", w);
        } catch (const py::error_already_set&) {
            PyErr_Clear();
            continue;
        }
        // A loop that has been closed cannot take the completion; its receive is then abandoned.
        PyObject* r = PyObject_CallMethodOneArg(w->loop.get(), NORVA_ID("call_soon_threadsafe"), fn.get());
        Py_XDECREF(r);
        if (r == nullptr) PyErr_Clear();
    }
}

Take receive_now(ReceiverState& rx, py::Ref& text, std::uint64_t& missed) {
    if (rx.async_waiters.load(std::memory_order_acquire) != 0) return Take::Empty;
    Channel& ch = *rx.channel;
    std::lock_guard lock(ch.mutex);
    return ch.take_text(rx, text, missed);
}

void receive_async(const std::shared_ptr<ReceiverState>& rx, py::Ref loop, py::Ref future) {
    if (rx->async_waiters.load(std::memory_order_acquire) != 0) {
        wake({std::make_shared<AsyncWaiter>(rx, std::move(future), std::move(loop))});
        return;
    }
    Channel& ch = *rx->channel;
    py::Ref text;
    std::uint64_t missed = 0;
    Take taken;
    std::vector<std::shared_ptr<AsyncWaiter>> parked;
    {
        std::lock_guard lock(ch.mutex);
        taken = ch.take_text(*rx, text, missed);
        if (taken == Take::Empty) {
            // Parked under the same lock as the look: a publish after it wakes this waiter.
            ch.waiters.push_back(std::make_shared<AsyncWaiter>(rx, future.copy(), loop.copy()));
            parked = ch.waiters;
        }
    }
    if (taken == Take::Empty) {
        drop_abandoned(ch, std::move(parked), loop.get());
        return;
    }
    settle(future.get(), taken, std::move(text), missed);
}

}  // namespace norva::signals
