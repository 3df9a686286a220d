// The texts of SignalHub and SignalReceiver that Python callers, tests and logs see verbatim:
// docstrings and the messages of the errors a receive ends with ("{}" filled by text::fmt).
// Changing one is a behaviour change.
#pragma once

namespace norva::signals::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// SignalReceiver
inline constexpr char kRecvDoc[] = "Blocking receive. intended to be called via asyncio.to_thread()";
inline constexpr char kRecvAsyncDoc[] =
    "Non-blocking async receive. Returns Python awaitable that can be cancelled.\n"
    "\n"
    "    msg = await rx.recv_async()\n"
    "    msg = await asyncio.wait_for(rx.recv_async(), timeout=5.0)";

// How a receive ends without a message: RuntimeError, StopAsyncIteration
inline constexpr char kChannelLagged[] = "Channel Lagged: missed {} messages";
inline constexpr char kChannelClosed[] = "Channel Closed";

// ---- This implementation's own messages -----------------------------------------------------

// Reprs: the live receivers of a hub's channel and how many messages it sent to any (a publish
// with no receiver is dropped and not counted); a receiver's
// position (messages it has read past), how many published messages it has not read, and
// whether every hub of its channel is gone
inline constexpr char kHubRepr[] = "<SignalHub receivers={} sent={}>";
inline constexpr char kReceiverRepr[] = "<SignalReceiver position={} pending={}>";
inline constexpr char kReceiverClosedRepr[] = "<SignalReceiver position={} pending={} closed>";

// A receive answered at once (ReceivedSignal): its doc, its repr (PyUnicode_FromFormat) and what settling it again
// raises, as for a done asyncio.Future
inline constexpr char kReceivedDoc[] =
    "What recv_async() returns when a message is waiting: a future that is done already, with the\n"
    "message as its result. asyncio takes it wherever it takes a future; awaiting it returns the\n"
    "message at once.";
inline constexpr char kReceivedRepr[] = "<ReceivedSignal finished result=%R>";
inline constexpr char kReceivedSettled[] = "invalid state";

}  // namespace norva::signals::texts
