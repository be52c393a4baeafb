#pragma once

#include "comm/net/NetAdapter.h"
#include "loaders/loader/cl232_protocol/Cl232Protocol.h"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <string>

// One CL232 command on the wire: the request, then its reply within the command's time-out, sent again
// after a time-out while attempts are left. Every completion runs on the adapter's io_context and ends in
// exactly one of the outcome's calls or the reply handler; nothing is sent on a cancelled adapter.
namespace cl232 {

struct Outcome
{
    // The failure text and whether it is an error of the link.
    std::function<void(const std::string& text, bool link)> fail;
    // The adapter was cancelled.
    std::function<void()> canceled;
};

// The adapter must outlive the command (the loader owns both and cancels before leaving).
void sendCommand(NetAdapter& net, Command command, const boost::shared_ptr<NetDataUnit>& request,
                 const Outcome& outcome, std::function<void(const Words&)> onReply);
// With `attempts` in place of the command's own.
void sendCommand(NetAdapter& net, Command command, const boost::shared_ptr<NetDataUnit>& request,
                 const Outcome& outcome, std::function<void(const Words&)> onReply, unsigned attempts);

// Request units from the host to `target`.
boost::shared_ptr<NetDataUnit> requestUnit(const Words& words, unsigned char target);
boost::shared_ptr<NetDataUnit> requestUnit(Bytes bytes, unsigned char target);

// Puts the exchange of one request and its reply within `timeoutMs` (at least 1 ms of waiting); the reply
// handler gets the reply unit or the error (operation_aborted included), once. No resends.
void exchange(NetAdapter& net, const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs,
              std::function<void(const boost::system::error_code&, const boost::shared_ptr<NetDataUnit>&)> onReply);

// An adapter parameter message {"param":"baudrate", "value":rate}.
std::string rateMessage(std::uint32_t rate);

// Puts an adapter parameter message. `taken` when the adapter took it over (result 0); `canceled` on
// operation_aborted or a cancelled adapter; otherwise `refused` with the error (none for a confirmation
// that was not 0).
void changeParameter(NetAdapter& net, const std::string& json, std::function<void()> canceled,
                     std::function<void(const boost::system::error_code&)> refused, std::function<void()> taken);

} // namespace cl232
