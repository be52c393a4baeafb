#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <utility>

// The bridge object a packet adapter holds (through boost::shared_ptr). It is made on the packet adapter's
// io_context, the owner, where every completion is delivered; all calls belong to that io_context's thread.
// Destroying it waits until the operations running on its workers have returned from the port; they
// complete with operation_aborted, and queued ones are dropped without a call. The serial and CAN I/O
// objects add their operations on top.
template <typename Service> class AsyncBridgeIoObject : private boost::noncopyable
{
public:
    using service_type = Service;
    using implementation_type = typename Service::implementation_type;
    using Port = typename implementation_type::element_type::PortType;

    explicit AsyncBridgeIoObject(boost::asio::io_context& owner) : mService(boost::asio::use_service<Service>(owner))
    {
        mService.construct(mImplementation);
    }

    ~AsyncBridgeIoObject() { mService.destroy(mImplementation); }

    boost::asio::io_context& getIoContext() { return mService.getOwnerContext(); }
    const implementation_type& getImplementation() const { return mImplementation; }

    // Attaches the port (empty: detaches it) and clears the canceled flag.
    void setAdapter(boost::shared_ptr<Port> port) { mImplementation->setAdapter(std::move(port)); }
    // The attached port; empty before setAdapter and after cancel.
    const boost::shared_ptr<Port>& getAdapter() const { return mImplementation->getAdapter(); }
    // Detaches the port, then raises the canceled flag; only setAdapter clears it again.
    void cancel() { mImplementation->cancel(); }
    bool isCanceled() const { return mImplementation->isCanceled(); }

private:
    Service& mService;
    implementation_type mImplementation;
};
