// A bounded broadcast channel of text messages.
//
// Every message is stored once in a ring of the last 128 and read by each receiver at its own
// position, so a slow receiver never holds up a publisher: once it falls out of the window it is
// told how many messages it missed. Blocking receivers wait on a condition variable without the
// interpreter lock; asyncio receivers cost no thread at all: a receive that finds its message
// already there is answered at once with a completed future, one that finds none parks a waiter,
// and a publish schedules the waiter's completion on its event loop, where the message is taken
// only if the future is still wanted.
#pragma once

#include "../py/fork.hpp"
#include "../py/ref.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norva::signals {

inline constexpr std::size_t WINDOW = 128;  // capacity 100 asked for, raised to a power of two

struct Channel;

// One receiving side: its read position in the channel.
struct ReceiverState {
    std::shared_ptr<Channel> channel;
    std::uint64_t position = 0;  // guarded by channel->mutex
    // Live AsyncWaiters of this receiver (parked, or their completion scheduled). Made on the
    // receiver's own loop, but the last reference to one may be dropped on the publisher's thread.
    std::atomic<std::size_t> async_waiters{0};
};

// A pending asyncio receive. Holds Python objects, so it is only created, completed and dropped
// by a thread attached to the interpreter. Its future belongs to its loop: only that loop's
// thread asks it anything.
struct AsyncWaiter {
    std::shared_ptr<ReceiverState> receiver;
    py::Ref future;
    py::Ref loop;

    AsyncWaiter(std::shared_ptr<ReceiverState> rx, py::Ref fut, py::Ref lp)
        : receiver(std::move(rx)), future(std::move(fut)), loop(std::move(lp)) {
        receiver->async_waiters.fetch_add(1, std::memory_order_relaxed);
    }
    ~AsyncWaiter() { receiver->async_waiters.fetch_sub(1, std::memory_order_release); }
    AsyncWaiter(const AsyncWaiter&) = delete;
    AsyncWaiter& operator=(const AsyncWaiter&) = delete;
};

enum class Take { Message, Lagged, Closed, Empty };

// `mutex` is held for bookkeeping only, never while Python code runs: a publisher waits for it
// attached to the interpreter. A blocking receiver holds it detached (without the interpreter
// lock), so a forked child must be able to take it whatever another thread was doing (fork.hpp).
struct Channel {
    py::fork::Mutex mutex;
    py::fork::CondVar ready;
    std::array<std::string, WINDOW> ring;
    std::uint64_t head = 0;  // sequence number of the next message
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<AsyncWaiter>> waiters;
    // The Python str of each slot's message, made by the first asyncio receive that takes it and
    // shared by the others. Set, dropped and read under `mutex` by attached threads; a channel is
    // destroyed by one too, since all that own one are Python objects or their methods.
    std::array<PyObject*, WINDOW> texts{};

    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    // Under `mutex`: the next message for `rx`, or why there is none.
    Take take(ReceiverState& rx, std::string& message, std::uint64_t& missed);
    // The same, by an attached thread, a message as its slot's Python str (a new
    // reference). Throws, having taken nothing, when the str cannot be made.
    Take take_text(ReceiverState& rx, py::Ref& text, std::uint64_t& missed);
};

// The sending side. The channel closes when the last one is destroyed (by a thread attached to the
// interpreter, since parked asyncio receivers are woken then).
class Sender {
public:
    Sender();
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Number of live receivers the message went to; 0 (message dropped) when there are none.
    std::size_t publish(std::string_view message);
    std::shared_ptr<ReceiverState> subscribe();
    const std::shared_ptr<Channel>& channel() const { return channel_; }

private:
    std::shared_ptr<Channel> channel_;
};

// Live-receiver bookkeeping for the Python receiver object.
void release_receiver(ReceiverState& rx);

// Schedule the completion of each waiter on its loop (by an attached thread, any one).
void wake(std::vector<std::shared_ptr<AsyncWaiter>> waiters);

// What an asyncio receive of `rx` made now gets at once (on its loop's thread): a message (as its
// slot's str), a lag or the close, all taken; Empty when there is nothing, or when earlier asyncio
// receives of `rx` are pending, which are answered first.
Take receive_now(ReceiverState& rx, py::Ref& text, std::uint64_t& missed);

// Settle `future` with what receive_now took: the message, or the error a lag or the close ends a
// receive with.
void settle(PyObject* future, Take taken, py::Ref text, std::uint64_t missed);

// An asyncio receive for `rx`, answered through `future`, a new future of `loop`, the loop running
// in this thread. What is already there for the receiver (a message, a
// lag, the close) settles the future at once, without a turn of the loop; with nothing there the
// receive parks until a publish wakes it. While earlier asyncio receives of `rx` are pending, the
// new one goes behind them instead, through the loop, so that they are answered in order.
void receive_async(const std::shared_ptr<ReceiverState>& rx, py::Ref loop, py::Ref future);

}  // namespace norva::signals
