// The run's frame: start, the mailbox set-up under the packet framing, and one command through it.
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

#include "image/Crc16.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace
{

// A judge of received units: a negative acknowledge refuses the command, units that answer no command
// (none, or word 0 at or below 0x40) are passed over; `skipPingReplies` also passes over the answer to a
// ping resent before the kernel's first answer, which may arrive after the ping stage has ended.
loader::ReplyJudge judge(bool skipPingReplies)
{
    return [skipPingReplies](const NetDataUnit& unit)
    {
        const std::vector<std::uint16_t> words = unit.getData16();
        if (words.size() >= 3 && words[0] == xbl::kNegativeReply)
            return loader::Verdict{loader::Verdict::Refusal, LoaderEvent::makeNegativeAcknowledge(words[1], words[2])};
        if (words.empty() || words[0] <= xbl::kReplyOffset ||
            (skipPingReplies && words[0] == xbl::replyCode(xbl::Ping)))
            return loader::Verdict{loader::Verdict::Skip, {}};
        return loader::Verdict{};
    };
}

} // namespace

// The run holds the I/O context until cancelled. A cancelled reply wait ends without a report of its own;
// the cancel then ends the run once, as it does a run whose put it met.
XblEmuLoader::XblEmuLoader()
    : LoaderRun("XblEmuLoader", "", {.holdsIo = true, .cancelEndsRun = true, .exchangeCancelIsSilent = true})
{
}

XblEmuLoader::~XblEmuLoader() = default;

std::string XblEmuLoader::modeMessage(const char* mode)
{
    return (boost::format(R"({"param":"mode", "value":"%1%"})") % mode).str();
}

std::uint16_t XblEmuLoader::blockCrc(const std::vector<std::uint8_t>& block)
{
    unsigned short crc = 0;
    Crc16::init(crc);
    for (std::size_t i = 0; i + 1 < block.size(); i += 2)
    {
        Crc16::update(block[i], crc);
        Crc16::update(block[i + 1], crc);
    }
    return crc;
}

unsigned char XblEmuLoader::targetAddress() const
{
    return static_cast<unsigned char>(mParams.targetAddress & 0xFF);
}

void XblEmuLoader::start(ProgressCallback callback)
{
    mProgress = 0.0;
    startRun(std::move(callback), [this] { configureAdapter(0); });
}

void XblEmuLoader::configureAdapter(int step)
{
    std::string text;
    switch (step)
    {
    case 0:
        if (mParams.emulatorBuffer.size() != 2)
        {
            fail("Emulator buffer not configured.");
            return;
        }
        text = (boost::format(R"({"param":"buffer", "value":[%1%,%2%]})") % mParams.emulatorBuffer[0] %
                mParams.emulatorBuffer[1])
                   .str();
        break;
    case 1:
        text = modeMessage("active");
        break;
    default:
        ping();
        return;
    }
    sendParameter(text, [this, step] { configureAdapter(step + 1); }, {"Unable to set parameter: " + text});
}

void XblEmuLoader::sendCommand(const Unit& request, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                               std::function<void(const Words& reply)> onReply)
{
    const Words sent = request->getData16();
    const bool isPing = !sent.empty() && sent[0] == xbl::Ping;
    exchange(request, {timeoutMs, attempts, failures, judge(!isPing)},
             [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}

void XblEmuLoader::sendCommand(Words words, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                               std::function<void(const Words& reply)> onReply)
{
    sendCommand(xbl::request(std::move(words), targetAddress()), timeoutMs, attempts, failures, std::move(onReply));
}
