/*
 * Answers the requests of a programming job as a target would, one at a time. A received unit goes
 * from waitForRequest to handleRequest, which replies with fixed words or passes the request to a
 * handler; once the reply is sent, reply starts the next wait. A path that sends no reply
 * therefore ends the serving. The count of received bytes, cleared by a ping, is compared with the
 * image's size to tell when programming has started and when it is complete.
 */
#include "loaders/loader/xbl_tester/XblTester.h"

#include "loaders/loader/LoaderSectorTag.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace {

// Replies to malformed requests: the negative reply, the request code and the reason.
constexpr std::uint16_t kEraseRefused = 0x15;
constexpr std::uint16_t kProgramRefused = 0x13;
// Four words of 16 bits fill the 64-bit mask that onErase builds.
constexpr std::size_t kMaxEraseMaskWords = 4;
// Word 0 and the two address words of a program request.
constexpr std::size_t kProgramHeaderWords = 3;

} // namespace

void XblTester::waitForRequest()
{
    // Timeout 0: a requester may pause as long as it likes.
    waitForUnit(0,
                [this](const boost::system::error_code& code, const Unit& unit)
                {
                    // A failed wait or an empty unit ends the serving without a report, as no
                    // further wait is started.
                    if (code || !unit || unit->mData.empty())
                        return;
                    handleRequest(unit->getData16());
                });
}

void XblTester::reply(Words words)
{
    // Replies go out as units of the Request kind too. Only the low byte of the configured own
    // address is used.
    auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Request, kPeerAddress,
                                               static_cast<unsigned char>(mOwnAddress & 0xFF));
    unit->setData16(std::move(words));
    // The reply's status is not looked at: only a cancel ends the serving here.
    send(unit,
         [this](const boost::system::error_code& code, const Unit&)
         {
             if (isAborted(code))
                 return;
             waitForRequest();
         });
}

void XblTester::handleRequest(const Words& request)
{
    const std::uint16_t code = request[0];
    switch (code)
    {
    case xbl::Ping:
        onPing();
        return;
    case xbl::GetChallenge:
        // Four challenge words are 8 bytes, which with the reply code makes the 10 bytes
        // XblSequence expects.
        reply({xbl::replyCode(xbl::GetChallenge), 0x0000, 0x0001, 0x0002, 0x0003});
        return;
    case xbl::SendKey:
        report(LoaderEvent::makeAccessAuthorized());
        reply({xbl::replyCode(xbl::SendKey), 0x0000});
        return;
    case xbl::GetChipId:
        report(LoaderEvent::makeTargetIdentified("0x0", "0"));
        // The short three-word form, with ID and revision 0. XblSequence::identify takes this as a
        // chip that gave no identity.
        reply({xbl::replyCode(xbl::GetChipId), 0x0000, 0x0000});
        return;
    case xbl::GetFlashApi:
        report(LoaderEvent::makeFlashApiIdentified("1.0"));
        // 0x0100 is the reply word for the "1.0" reported above.
        reply({xbl::replyCode(xbl::GetFlashApi), 0x0100});
        return;
    case xbl::GetLongProgramSize:
        reply({xbl::replyCode(xbl::GetLongProgramSize), 0x0082});
        return;
    case xbl::EraseSector:
        onErase(request);
        return;
    case xbl::ProgramFlash:
        onProgram(request);
        return;
    case xbl::RunStep:
        onRunStep(request);
        return;
    default:
        // No reply and no further wait: the job ends here.
        fail((boost::format("Unknown command: %1$#x") % code).str());
        return;
    }
}

// A ping marks the start of a job. Clearing the count makes the next program request report the
// end of the erase again.
void XblTester::onPing()
{
    mReceivedBytes = 0;
    mProgress = 0.0;
    report(LoaderEvent::makeConnectionEstablished());
    reply({xbl::replyCode(xbl::Ping)});
}

void XblTester::onErase(const Words& request)
{
    // Word 0 is the command and the rest is the mask. A request without mask words gives an empty
    // mask: no sectors are listed, but the reply is still positive.
    const std::size_t maskWords = request.size() - 1;
    if (maskWords > kMaxEraseMaskWords)
    {
        reply({xbl::kNegativeReply, xbl::EraseSector, kEraseRefused});
        return;
    }
    std::uint64_t mask = 0;
    // The lowest mask word comes first: 0x0001 and 0x0002 make 0x20001, that is sectors 0 and 17.
    for (std::size_t i = 0; i < maskWords; ++i)
        mask |= std::uint64_t(request[i + 1]) << (16 * i);
    std::vector<std::string> sectors;
    for (unsigned bit = 0; bit < 64; ++bit)
    {
        if (!(mask & (std::uint64_t(1) << bit)))
            continue;
        sectors.push_back(erasedSectorTag(mChip, bit));
    }
    report(LoaderEvent::makeSomeFlashErased(sectors));
    reply({xbl::replyCode(xbl::EraseSector), 0x0000});
}

// Counts the data without storing it and derives the progress from the total. The address is used
// for the report and the reply only; neither order nor overlap is checked.
void XblTester::onProgram(const Words& request)
{
    if (request.size() < kProgramHeaderWords)
    {
        reply({xbl::kNegativeReply, xbl::ProgramFlash, kProgramRefused});
        return;
    }
    // No request announces the end of the erase, so the first data after a ping is taken as the
    // sign of it.
    if (mReceivedBytes == 0)
        report(LoaderEvent::makeFlashEraseCompleted());
    // The bytes after the three header words: a request of 11 words carries 22 - 6 = 16. The size
    // check above keeps this from going below 0.
    const std::size_t length = 2 * request.size() - 2 * kProgramHeaderWords;
    mReceivedBytes += length;
    const std::uint32_t address = (std::uint32_t(request[1]) << 16) | request[2];
    // With an image of 96 bytes in blocks of 32, the first two requests report progress and the
    // third reports completion instead. Without an image the size is 0, so the first request
    // already completes.
    if (mReceivedBytes < mImageSize)
    {
        mProgress = double(mReceivedBytes) / double(mImageSize);
        report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), length));
    }
    else
    {
        mProgress = 1.0;
        report(LoaderEvent::makeMemoryProgrammingCompleted());
    }
    // Repeats the address words as received, followed by status 0; onProgramReply compares them
    // with the block it sent.
    reply({xbl::replyCode(xbl::ProgramFlash), request[1], request[2], 0x0000});
}

void XblTester::onRunStep(const Words& request)
{
    if (request.size() < 2)
    {
        reply({xbl::replyCode(xbl::RunStep), 0x0000});
        return;
    }
    const std::uint16_t step = request[1];
    // No data is kept to compare, so the image is reported as verified on request.
    if (step == xbl::kRunStepVerify)
    {
        report(LoaderEvent::makeImageVerified());
        reply({xbl::replyCode(xbl::RunStep), step, 0x0000});
        return;
    }
    if (step == xbl::kRunStepReset)
    {
        // The target starts its application: no reply, and the job has ended.
        mProgress = 1.0;
        finish(Completed, LoaderEvent::makeApplicationLaunched());
        return;
    }
    // Any other step is only acknowledged, by repeating its number without a status word.
    reply({xbl::replyCode(xbl::RunStep), step});
}
