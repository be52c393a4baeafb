#pragma once

#include "gdb/GdbOverSocketServer.h"
#include "gdb/GdbOverSocketService.h"
#include "gdb/GdbTransaction.h"

#include <boost/asio/basic_io_object.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>

// The I/O object through which an owner io_context holds a packet server: made with a new server, which goes
// when the object goes. The owner reaches open, close, isOpen and putPacket through get_implementation() and
// starts reads with get_service().asyncGetPacket(get_implementation(), handler). Destroy it before the owner's
// io_context, so a read still pending finds the server gone.
template <typename Service> class GdbOverSocketIoObject : public boost::asio::basic_io_object<Service>
{
    using Base = boost::asio::basic_io_object<Service>;

public:
    explicit GdbOverSocketIoObject(boost::asio::io_context& owner) : Base(owner) {}

    using Base::get_implementation;
    using Base::get_service;

    // Hands an answered transaction back to its session; a reply that cannot be delivered is dropped.
    void putPacket(boost::shared_ptr<GdbTransaction> transaction, unsigned int timeoutMs)
    {
        get_implementation()->putPacket(std::move(transaction), timeoutMs);
    }
};

using GdbSocketIoObject = GdbOverSocketIoObject<GdbOverSocketService<GdbOverSocketServer>>;
