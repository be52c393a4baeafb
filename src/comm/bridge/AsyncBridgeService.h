#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

// The asio service of a bridge, one per owner io_context and wrapper type. Each I/O object's implementation
// is a wrapper of its own; destroying the implementation stops the wrapper's workers before it is released.
template <typename Wrapper> class AsyncBridgeService : public boost::asio::execution_context::service
{
public:
    using implementation_type = boost::shared_ptr<Wrapper>;

    static inline boost::asio::execution_context::id id;

    explicit AsyncBridgeService(boost::asio::io_context& owner)
        : boost::asio::execution_context::service(owner), mOwner(owner)
    {
    }

    boost::asio::io_context& getOwnerContext() { return mOwner; }

    void construct(implementation_type& implementation) { implementation = boost::make_shared<Wrapper>(mOwner); }

    void destroy(implementation_type& implementation)
    {
        if (implementation)
            implementation->stop();
        implementation.reset();
    }

private:
    // The I/O objects outlive nothing of the io_context; there is nothing to shut down here.
    void shutdown() override {}

    boost::asio::io_context& mOwner;
};
