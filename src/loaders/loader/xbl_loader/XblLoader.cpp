#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

XblLoader::XblLoader() : XblJobLoader("XblLoader", loaderLogFormat("XblLoader")) {}

XblLoader::~XblLoader() = default;

bool XblLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    return xbl::prepareProgramBlocks(mImage, mBlocks, mMessage);
}

void XblLoader::start(ProgressCallback callback)
{
    if (boost::asio::io_context* io = beginRun(std::move(callback), true))
        boost::asio::post(*io, [this] { stepAdapterSetUp(); });
}

void XblLoader::finish()
{
    mRunStatus = Completed;
    report(LoaderEvent::makeApplicationLaunched());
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
