// The run's frame: start, and the exchange every command goes through.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

// The run holds the I/O context until cancelled; a cancelled exchange ends it without a report, and the
// cancel's own lines go to the communication log.
XblC29Loader::XblC29Loader()
    : LoaderRun("XblC29Loader", loaderLogFormat("XblC29Loader"),
                {.holdsIo = true, .exchangeCancelIsSilent = true, .logsCancel = true})
{
}

XblC29Loader::~XblC29Loader() = default;

bool XblC29Loader::setProgData(boost::shared_ptr<ProgData> image)
{
    return xblc29::takeImage(std::move(image), mImage, mChip, mParams, mPayload, mMessage);
}

void XblC29Loader::start(ProgressCallback callback)
{
    mProgress = 0.0;
    startRun(std::move(callback), [this] { setLinkParameter(0); });
}

unsigned char XblC29Loader::targetAddress() const
{
    return static_cast<unsigned char>(mParams.targetAddress & 0xFF);
}

void XblC29Loader::sendRequest(Words words, unsigned timeoutMs, const Failures& failures,
                               std::function<void(const Words& reply)> onReply, unsigned attempts)
{
    const std::uint16_t command = words.empty() ? 0 : words[0];
    exchange(xbl::request(std::move(words), targetAddress()),
             {timeoutMs, attempts, failures, xbl::replyJudgeFor(command)},
             [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}
