// The frame of the steps: one command and its reply, the ping, the end of the job, and the writes through a
// probe into the kernel's RAM buffers.
#include "loaders/loader/xbl_c29_protocol/XblC29Sequence.h"

#include "image/Crc16.h"
#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <limits>

namespace
{

// One probe call writes at most this many units.
constexpr std::uint64_t kMaxUnits = std::numeric_limits<unsigned short>::max();

} // namespace

// The rules are copied, so the caller's object may be temporary, but the certificate refusal is
// copied as a pointer and its text must outlive the run.
XblC29Sequence::XblC29Sequence(std::string className, std::string logFormat, RunOptions options, const Rules& rules)
    : LoaderRun(std::move(className), std::move(logFormat), options), mRules(rules)
{
}

XblC29Sequence::~XblC29Sequence() = default;

// Always returns false, so a setter can store its message and refuse in a single return statement.
bool XblC29Sequence::refuse(std::string text)
{
    mMessage = std::move(text);
    return false;
}

bool XblC29Sequence::setParameter(const std::string& name, const std::string& value)
{
    try
    {
        if (name == "global")
            return xblc29::readGlobal(value, parametersToSet(), mMessage);
        if (name == "chip")
            return LoaderFields::readChip(value, mChip, mMessage);
        if (name == "settings")
            return setSettings(value);
        if (name == "final-stage")
        {
            // Only these two spellings switch the final stage on. Other values, "True" included,
            // switch it off and are not refused.
            parametersToSet().finalStage = value == "1" || value == "true";
            return true;
        }
        return setOwnParameter(name, value);
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        return refuse("JSON parse error.");
    }
}

bool XblC29Sequence::setProgData(boost::shared_ptr<ProgData> image)
{
    // Works from the chip and parameters as they stand at this call, so they have to be set before
    // the image.
    return xblc29::takeImage(std::move(image), mImage, mChip, parametersToSet(), mPayload, mMessage);
}

unsigned char XblC29Sequence::targetAddress() const
{
    // Keeps the low byte only: 0x1FF becomes 0xFF.
    return static_cast<unsigned char>(parameters().targetAddress & 0xFF);
}

void XblC29Sequence::sendCommand(Words words, unsigned timeoutMs, const Failures& failures,
                                 std::function<void(const Words& reply)> onReply, unsigned attempts)
{
    // Read before the words are moved into the request, because the reply judge needs the command
    // afterwards. An empty request counts as command 0.
    const std::uint16_t command = words.empty() ? 0 : words[0];
    transport().exchange(xbl::request(std::move(words), targetAddress()),
                         {timeoutMs, attempts, failures, xbl::replyJudgeFor(command)},
                         [onReply = std::move(onReply)](const Unit& reply) { onReply(reply->getData16()); });
}

void XblC29Sequence::ping(unsigned timeoutMs, unsigned attempts, const Failure& noReply, std::function<void()> then)
{
    sendCommand(
        {xblc29::Ping}, timeoutMs, {noReply, {"No response.", true}},
        [this, then = std::move(then)](const Words& reply)
        {
            // A wrong answer ends the run without calling `then`, so the next step starts only
            // after a valid ping.
            if (!xblc29::isReply(reply, xblc29::Ping))
            {
                fail("Invalid ping response.");
                return;
            }
            // Reported before the continuation, so that this event precedes whatever the next step
            // reports.
            report(LoaderEvent::makeConnectionEstablished());
            then();
        },
        attempts);
}

void XblC29Sequence::endJob()
{
    // Without a final stage no reset is sent, and the run completes at once with the same event
    // that follows a reset.
    if (parameters().finalStage)
        resetTarget();
    else
        finish(Completed, LoaderEvent::makeApplicationLaunched());
}

void XblC29Sequence::resetTarget()
{
    info("Resetting target (firmware XRSn)...");
    send(xbl::request({xblc29::Reset}, targetAddress()),
         [this](const boost::system::error_code& code, const Unit&)
         {
             // Cancellation is the one error told apart here, so that an aborted run is not
             // reported as completed.
             if (isAborted(code))
             {
                 canceled();
                 return;
             }
             // The device resets as it takes the command, so a failed put still ends a programmed run.
             afterReset();
         });
}

void XblC29Sequence::afterReset()
{
    finish(Completed, LoaderEvent::makeApplicationLaunched());
}

void XblC29Sequence::writeBlockToBuffer(const std::vector<std::uint8_t>& block,
                                        std::function<void(std::uint16_t units, std::uint16_t crc)> next)
{
    std::uint64_t length = block.size();
    if (parameters().mode == ModeKp)
    {
        const std::uint64_t alignment = parameters().bufferAlignment;
        // Rounds up to the next multiple: 10 bytes with an alignment of 8 give (10 + 7) / 8 * 8 =
        // 16, while 16 stays 16.
        length = (length + alignment - 1) / alignment * alignment;
    }
    // Shared because the CRC is computed when the units are produced and read when the write is
    // done; a copy captured now would still hold 0.
    auto crc = std::make_shared<unsigned short>(0);
    // Checked before the padding is made: a huge alignment must not allocate, and a padded block must not run
    // past the kernel's buffer into the RAM after it.
    const bool fits = length <= kMaxUnits && (mProgramBufferSize == 0 || length <= mProgramBufferSize);
    auto units = [block, length, fits, crc]() -> std::optional<std::vector<std::uint16_t>>
    {
        if (!fits)
            return std::nullopt;
        // Each byte takes a 16-bit unit of its own with the high half zero, so the number of units
        // equals the number of bytes.
        std::vector<std::uint16_t> padded(block.begin(), block.end());
        padded.resize(static_cast<std::size_t>(length), 0xFF);
        Crc16::init(*crc);
        // Runs over the padding as well, so the CRC covers exactly the units written: a block of
        // 10 bytes padded to 16 includes six 0xFF bytes.
        for (const std::uint16_t unit : padded)
            Crc16::update(static_cast<unsigned char>(unit), *crc);
        return padded;
    };
    transport().writeRam({mProgramBufferAddress,
                          std::move(units),
                          {"Unable to go passive."},
                          {"Unable to write memory.", true},
                          {"Unable to return to active mode."}},
                         [next = std::move(next), count = static_cast<std::uint16_t>(length), crc]
                         { next(count, *crc); });
}

// Every error of the two mode messages of a chunk, the cancel included, fails the job.
void XblC29Sequence::writeChunkToBuffer(std::size_t chunk, std::function<void()> next)
{
    // An index past the last chunk ends the run without calling `next`, and it keeps the later
    // lookup within the payload.
    if (chunk >= mPayload.chunks.size())
    {
        fail("Unable to write chunk to memory.");
        return;
    }
    transport().writeRam(
        {parameters().hsmRtBufAddr,
         [this, chunk]
         {
             // The chunk is looked up when the transport asks for the data, not when the write is
             // queued, so the payload must stay unchanged until then. Unlike a program block, it
             // is neither padded nor given a CRC here.
             const std::vector<std::uint8_t>& bytes = mPayload.chunks[chunk];
             return std::optional<std::vector<std::uint16_t>>(std::in_place, bytes.begin(), bytes.end());
         },
         {"Unable to go passive for chunk loading."},
         {"Unable to write chunk to memory."},
         {"Unable to return to active mode."},
         true},
        std::move(next));
}
