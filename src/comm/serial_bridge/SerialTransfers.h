#pragma once

#include "comm/adapters/SerialAdapter.h"
#include "comm/bridge/BridgeDeadline.h"
#include "comm/bridge/BridgeOperation.h"

#include <atomic>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <tuple>
#include <vector>

// The blocking halves of the serial bridge's operations. They run on a bridge worker thread and wait inside
// the port in slices (comm/bridge/BridgeDeadline.h).

using SerialDeadline = BridgeDeadline;

// Stands for "no deadline".
inline constexpr SerialDeadline kNoSerialDeadline = kNoBridgeDeadline;

// The port's receive count is 16 bits wide; longer reads ask for at most this much per call.
inline constexpr unsigned long kMaxSerialReceiveCount = 65535;

enum class SerialReadKind
{
    // Exactly `count` bytes; every failure hands over no bytes.
    Exact,
    // Byte by byte up to and including `delimiter`; failures hand over what was read. A `count` other than 0
    // bounds it: `count` bytes without the delimiter end it with message_size.
    UntilDelimiter,
    // Byte by byte up to `count` bytes (0: no limit); at the deadline it takes what is waiting in the port
    // once, however late its worker started, and succeeds with what it holds: it ends even on a line that
    // never runs dry.
    Collecting,
};

struct SerialReadRequest
{
    SerialReadKind kind = SerialReadKind::Exact;
    unsigned long count = 0;
    char delimiter = 0;
    SerialDeadline deadline = kNoSerialDeadline;
    // Bytes the read took from the port before it reached a worker; they come first in its data.
    std::vector<char> prefix;
};

struct SerialReadResult
{
    boost::system::error_code code;
    std::vector<char> data;
};

using SerialClock = BridgeClock;
inline SerialDeadline serialNow()
{
    return bridgeNow();
}

// Runs the passes of one read until it ends. `port` is locked afresh in every pass, so a port released by
// the bridge is never kept alive beyond the call under way.
SerialReadResult runSerialRead(const SerialReadRequest& request, const boost::weak_ptr<SerialAdapter>& port,
                               const std::atomic<bool>& canceled, const SerialClock& now = serialNow);

// The start of a read on the owner's thread, from the bytes the port holds already, without waiting: true
// with `result` set when those bytes complete the read (or the port reports the channel gone); otherwise
// false, with whatever it took moved into request.prefix for the worker to go on from. Collecting reads and
// reads whose deadline leaves less than 1 ms take nothing: their rules belong to the worker's passes.
bool takeBufferedSerialRead(SerialReadRequest& request, SerialAdapter& port, SerialReadResult& result,
                            const SerialClock& now = serialNow);

// Hands the bytes to the port once. Success whenever a port is attached, whatever `send` answered: a lost
// write shows up as a missing reply, which the protocols above recover from by their time-outs.
boost::system::error_code runSerialWrite(const std::vector<char>& data, const boost::weak_ptr<SerialAdapter>& port);

// The same as the bridge's operations run them, with the completion's arguments as the result.
std::tuple<boost::system::error_code, std::vector<char>> serialReadForBridge(const SerialReadRequest& request,
                                                                             const boost::weak_ptr<SerialAdapter>& port,
                                                                             const std::atomic<bool>& canceled);
std::tuple<boost::system::error_code> serialWriteForBridge(const std::vector<char>& data,
                                                           const boost::weak_ptr<SerialAdapter>& port,
                                                           const std::atomic<bool>& canceled);

using SerialReadRun = BridgeRun<SerialAdapter, &serialReadForBridge, SerialReadRequest>;
// A write looks at neither a deadline nor the canceled flag.
using SerialWriteRun = BridgeRun<SerialAdapter, &serialWriteForBridge, std::vector<char>>;
