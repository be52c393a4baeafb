#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

XblLoader::XblLoader() : LoaderFrame("XblLoader", loaderLogFormat("XblLoader")) {}

XblLoader::~XblLoader() = default;

bool XblLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    return xbl::prepareProgramBlocks(mImage, mBlocks, mMessage);
}

void XblLoader::start(ProgressCallback callback)
{
    mProgressCallback = std::move(callback);
    mFinalReported = false;
    boost::asio::io_context* io = mNetAdapter ? mNetAdapter->getIoContext() : nullptr;
    if (!io)
    {
        mRunStatus = Failed;
        report(LoaderEvent::makeErrorOccurred("No network adapter."));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mCancelMutex);
        mTimer = std::make_shared<boost::asio::steady_timer>(*io);
        mWork.emplace(io->get_executor());
    }
    mRunStatus = Running;
    boost::asio::post(*io, [this] { stepAdapterSetUp(); });
}

void XblLoader::cancel()
{
    commLog(1, "Loader cancel requested");
    if (!mNetAdapter || mNetAdapter->isCanceled())
        return;
    {
        std::lock_guard<std::mutex> lock(mCancelMutex);
        mWork.reset();
        // The timer belongs to the io_context's thread: its cancel runs there.
        if (mTimer && mNetAdapter->getIoContext())
            boost::asio::post(*mNetAdapter->getIoContext(), [timer = mTimer] { timer->cancel(); });
    }
    mNetAdapter->cancel();
    commLog(1, "Loader canceled");
}

void XblLoader::report(boost::shared_ptr<LoaderEvent> event)
{
    if (mFinalReported || !mProgressCallback)
        return;
    if (mRunStatus != Running)
        mFinalReported = true;
    mProgressCallback(mRunStatus, mProgress, std::move(event));
}

void XblLoader::fail(const std::string& text, bool link)
{
    mRunStatus = Failed;
    report(link ? LoaderEvent::makeLinkError(text) : LoaderEvent::makeErrorOccurred(text));
}

void XblLoader::finish()
{
    mRunStatus = Completed;
    report(LoaderEvent::makeApplicationLaunched());
}

void XblLoader::canceled()
{
    mRunStatus = Canceled;
    report(LoaderEvent::makeNoEvent());
}

unsigned char XblLoader::targetAddress() const
{
    return static_cast<unsigned char>(mTargetAddress & 0xFF);
}

void XblLoader::exchange(Exchange job)
{
    if (mFinalReported)
        return;
    xbl::ExchangeHandlers handlers;
    handlers.reply = [this, job](const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit) {
        if (mFinalReported)
            return;
        if (code == boost::asio::error::timed_out)
        {
            if (job.attempts > 1)
            {
                Exchange again = job;
                --again.attempts;
                exchange(std::move(again));
            }
            else
            {
                fail(job.texts.noResponse, job.texts.noResponseIsLink);
            }
            return;
        }
        if (code == boost::asio::error::operation_aborted)
        {
            canceled();
            return;
        }
        if (code)
        {
            fail(job.texts.otherError, job.texts.otherErrorIsLink);
            return;
        }
        job.onReply(unit);
    };
    handlers.negative = [this](std::uint16_t command, std::uint16_t reason) {
        mRunStatus = Failed;
        report(LoaderEvent::makeNegativeAcknowledge(command, reason));
    };
    xbl::startExchange(*mNetAdapter, job.request, job.timeoutMs, std::move(handlers));
}

void XblLoader::exchange(Words words, unsigned timeoutMs, unsigned attempts, Texts texts,
                         std::function<void(const Words&)> onReply)
{
    exchange(Exchange{xbl::request(std::move(words), targetAddress()), timeoutMs, attempts, texts,
                      [onReply = std::move(onReply)](const boost::shared_ptr<NetDataUnit>& unit) {
                          onReply(unit->getData16());
                      }});
}

void XblLoader::sendParameter(const std::string& json, std::function<void(const boost::system::error_code&)> onRefused,
                              std::function<void()> onTaken)
{
    if (mFinalReported)
        return;
    mNetAdapter->asyncPutRequest(
        xbl::parameterMessage(json),
        [this, onRefused = std::move(onRefused), onTaken = std::move(onTaken)](
            const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> confirmation) {
            if (mFinalReported)
                return;
            if (code == boost::asio::error::operation_aborted)
                canceled();
            else if (code || !confirmation || confirmation->mResult != NetDataUnit::Ok)
                onRefused(code);
            else
                onTaken();
        });
}
