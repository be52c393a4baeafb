#pragma once

#include "comm/net/NetAdapter.h"
#include "comm/units/PacketDataUnit.h"

#include <boost/shared_ptr.hpp>
#include <deque>

// One request under way for a pair of addresses: its key, the loader's handler and the packet to send.
class NoNetAdapterTransmitSession
{
public:
    NoNetAdapterTransmitSession(unsigned short key, NetHandler handler) : mKey(key), mHandler(std::move(handler)) {}
    virtual ~NoNetAdapterTransmitSession() = default;

    unsigned short mKey;
    NetHandler mHandler;
    std::deque<boost::shared_ptr<PacketDataUnit>> mTransmitBuffer;
};
