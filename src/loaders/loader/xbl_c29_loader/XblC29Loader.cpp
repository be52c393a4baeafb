#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/LoaderLogFormats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

XblC29Loader::XblC29Loader() : LoaderFrame("XblC29Loader", loaderLogFormat("XblC29Loader")) {}

XblC29Loader::~XblC29Loader() = default;

void XblC29Loader::start(ProgressCallback callback)
{
    mProgressCallback = std::move(callback);
    mRunStatus = Failed;
    // The link set-up and the kernel sequence are not part of this build: the run ends at once, as a
    // failure with a reason, so a job never passes for programmed.
    auto report = [this]
    {
        log("The XBL-C29 programming sequence is not available in this build.", 0);
        if (mProgressCallback)
            mProgressCallback(
                Failed, mProgress,
                LoaderEvent::makeErrorOccurred("The XBL-C29 programming sequence is not available in this build."));
    };
    boost::asio::io_context* io = mNetAdapter ? mNetAdapter->getIoContext() : nullptr;
    if (io)
        boost::asio::post(*io, report);
    else
        report();
}

void XblC29Loader::cancel()
{
    log("Loader cancel requested", 1);
    if (!mNetAdapter || mNetAdapter->isCanceled())
        return;
    mNetAdapter->cancel();
    log("Loader canceled", 1);
}
