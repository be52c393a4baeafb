// The run's frame: start, cancel, reports, and the exchange every command goes through.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

XblC29Loader::XblC29Loader() : LoaderFrame("XblC29Loader", loaderLogFormat("XblC29Loader")) {}

XblC29Loader::~XblC29Loader() = default;

void XblC29Loader::start(ProgressCallback callback)
{
    mProgressCallback = std::move(callback);
    mFinalReported = false;
    mProgress = 0.0;
    boost::asio::io_context* io = mNetAdapter ? mNetAdapter->getIoContext() : nullptr;
    if (!io)
    {
        mRunStatus = Failed;
        report(LoaderEvent::makeErrorOccurred("No network adapter."));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mHold->mutex);
        mHold->timer = std::make_shared<boost::asio::steady_timer>(*io);
        mHold->work.emplace(io->get_executor());
    }
    mRunStatus = Running;
    boost::asio::post(*io, [this] { setLinkParameter(0); });
}

void XblC29Loader::cancel()
{
    log("Loader cancel requested", 1);
    if (!mNetAdapter || mNetAdapter->isCanceled())
        return;
    if (boost::asio::io_context* io = mNetAdapter->getIoContext())
    {
        // The work guard and the timer belong to the io_context's thread, where the handlers use them.
        boost::asio::post(*io, [hold = mHold] {
            std::lock_guard<std::mutex> lock(hold->mutex);
            hold->work.reset();
            if (hold->timer)
                hold->timer->cancel();
        });
    }
    mNetAdapter->cancel();
    log("Loader canceled", 1);
}

void XblC29Loader::report(boost::shared_ptr<LoaderEvent> event)
{
    if (mFinalReported)
        return;
    if (mRunStatus != Running)
        mFinalReported = true;
    if (mProgressCallback)
        mProgressCallback(mRunStatus, mProgress, std::move(event));
}

void XblC29Loader::info(const std::string& text)
{
    report(LoaderEvent::makeInfo(text));
}

void XblC29Loader::fail(const std::string& text, bool link)
{
    if (mFinalReported)
        return;
    mRunStatus = Failed;
    report(link ? LoaderEvent::makeLinkError(text) : LoaderEvent::makeErrorOccurred(text));
}

void XblC29Loader::canceled()
{
    if (mFinalReported)
        return;
    mRunStatus = Canceled;
    report(LoaderEvent::makeNoEvent());
}

bool XblC29Loader::endsOnError(const boost::system::error_code& code, const ErrorTexts& texts)
{
    if (!code)
        return false;
    if (code == boost::asio::error::operation_aborted && !texts.cancelFails)
        canceled();
    else if (code == boost::asio::error::timed_out)
        fail(texts.timeout, texts.timeoutIsLink);
    else
        fail(texts.other, texts.otherIsLink);
    return true;
}

XblC29Loader::Words XblC29Loader::wordsOf(const Unit& unit)
{
    return unit ? unit->getData16() : Words();
}

unsigned char XblC29Loader::targetAddress() const
{
    return static_cast<unsigned char>(mParams.targetAddress & 0xFF);
}

void XblC29Loader::sendRequest(Words words, unsigned timeoutMs, ResponseHandler handler)
{
    if (mFinalReported)
        return;
    xbl::ExchangeHandlers handlers;
    handlers.reply = [this, handler = std::move(handler)](const boost::system::error_code& code, const Unit& unit) {
        if (!mFinalReported)
            handler(code, unit);
    };
    handlers.negative = [this](std::uint16_t command, std::uint16_t reason) {
        if (mFinalReported)
            return;
        mRunStatus = Failed;
        report(LoaderEvent::makeNegativeAcknowledge(command, reason));
    };
    xbl::startExchange(*mNetAdapter, xbl::request(std::move(words), targetAddress()), timeoutMs, std::move(handlers));
}

void XblC29Loader::putUnit(const Unit& unit, std::function<void(const boost::system::error_code&, const Unit&)> done)
{
    if (mFinalReported)
        return;
    mNetAdapter->asyncPutRequest(unit, [this, done = std::move(done)](const boost::system::error_code& code,
                                                                      boost::shared_ptr<NetDataUnit> confirmation) {
        if (!mFinalReported)
            done(code, confirmation);
    });
}
