#pragma once

#include "comm/serial_bridge/SerialBridge.h"
#include "torvex/server/RemoteCommand.h"

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <vector>

// JSON-RPC over the shared-memory serial channel that another process created: one request per line
// ("\n", a "\r" before it dropped), each reply followed by "\r\n". Requests are served one after another;
// the transport ends when the channel fails or its other end goes, and does not reconnect.
class IpcRemoteCommand final : public RemoteCommand
{
public:
    explicit IpcRemoteCommand(boost::asio::io_context& eventLoop);
    ~IpcRemoteCommand() override;

    std::string getErrorString() const override { return mLastError; }
    bool open(const std::string& channel, RequestHandler handler) override;
    void close() override;
    // A "shutdown" leaves the channel open: the next request is read as before.
    void stop() override {}

private:
    using IoObject = SerialBridge;

    void readRequest(RequestHandler handler);
    void receive(const boost::system::error_code& error, const std::vector<char>& bytes, RequestHandler handler);
    void onSent(const boost::system::error_code& error, RequestHandler handler);
    void closeChannel();

    boost::asio::io_context& mEventLoop;
    std::string mLastError;
    boost::shared_ptr<IoObject> mIo;
    bool mConnected = false;
};
