// The stages before programming: ping, program buffer query, unlock, identification, erase.
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

#include <algorithm>
#include <array>

namespace
{

// Ping gets ten attempts, while the queries after it are sent once.
constexpr unsigned kPingAttempts = 10;
constexpr unsigned kEraseTimeoutMs = 5000;
constexpr unsigned kEraseAttempts = 2;
constexpr std::uint16_t kGetProgramBufferInfo = 0x24;
constexpr unsigned kKeyBytes = 16;

const loader::Failures kSecurityFailures{{"Security access no response.", true}, {"Security access denied.", false}};

loader::Failures noResponse(const char* text)
{
    return {{text, true}, {"No response.", true}};
}

} // namespace

// Starts the chain of stages. Each one sends a command and starts the next from its reply handler,
// so returning after fail, without calling the next stage, is what stops the sequence.
void XblEmuLoader::ping()
{
    sendCommand({xbl::Ping}, kCommandTimeoutMs, kPingAttempts, noResponse("No response to ping."),
                [this](const Words& reply)
                {
                    if (reply.empty() || reply[0] != xbl::replyCode(xbl::Ping))
                    {
                        fail("Invalid ping response.");
                        return;
                    }
                    report(LoaderEvent::makeConnectionEstablished());
                    getProgramBufferInfo();
                });
}

// Settles how the data will travel. It either leaves mProgramBufferSize at zero, for data inside
// the commands, or cuts the image again into blocks that fit the kernel's buffer.
void XblEmuLoader::getProgramBufferInfo()
{
    sendCommand({kGetProgramBufferInfo}, kCommandTimeoutMs, 1, noResponse("No response to get program buf info."),
                [this](const Words& reply)
                {
                    // The four words are the reply code, the buffer's address, high word first,
                    // and its size in words.
                    if (reply.size() != 4 || reply[0] != kGetProgramBufferInfo + xbl::kReplyOffset)
                    {
                        fail("Invalid get program buf info response.");
                        return;
                    }
                    mProgramBufferAddress = std::uint32_t{reply[1]} << 16 | reply[2];
                    // With start position 0, rfind tests only the beginning of the type, so every
                    // type that starts with this word ends the job.
                    if (mChip.getType().rfind("concerto", 0) == 0)
                    {
                        fail("Concerto not yet supported.");
                        return;
                    }
                    // The size is turned from words into bytes and kept in 16 bits: 0x0400 words
                    // give 2048 bytes.
                    mProgramBufferSize = static_cast<std::uint16_t>(2 * reply[3]);
                    // Doubling pushes the top bit out of 16 bits, so 0x8000 gives zero just as 0
                    // does. Both mean no buffer, and the blocks made by setProgData stay in use.
                    if ((reply[3] & 0x7FFF) == 0)
                    {
                        mProgramBufferSize = 0;
                    }
                    else
                    {
                        // Blocks of the buffer's size; whole words, as setProgData made sure of the image.
                        mBlocks.clear();
                        // A missing image fails here too. The blocks have to be cut again at this
                        // point, before eraseNextSector hands out the first iterator into mBlocks.
                        bool whole = mImage && mImage->getBinaryDataForProgramming(mProgramBufferSize, mBlocks, false);
                        for (const auto& [address, bytes] : mBlocks)
                            whole = whole && bytes.size() % 2 == 0;
                        if (!whole)
                        {
                            fail("Unable to re-packetize binary data.");
                            return;
                        }
                    }
                    accessSecurity();
                });
}

// Target access is checked here for both modes, because unlock uses the pointer without a test of
// its own. Legacy mode skips the probe and goes straight to the key.
void XblEmuLoader::accessSecurity()
{
    if (!mTargetAccess)
    {
        fail("Invalid target access configured.");
        return;
    }
    if (mParams.securityMode == SecurityLegacy)
    {
        unlock();
        return;
    }
    // The probe names the sectors to erase together with those the image may erase: masks 0x0F and
    // 0x30 are sent as 0x3F. The erase stage itself uses only sectorMask.
    sendCommand(xbl::securityProbeRequest(mParams.otpSectorMask,
                                          mParams.sectorMask | mParams.imageErasableSectorMask),
                kCommandTimeoutMs, 1, kSecurityFailures,
                [this](const Words& reply)
                {
                    if (reply.size() != 2 || reply[0] != xbl::replyCode(xbl::SecurityProbe))
                    {
                        fail("Invalid security probe response.");
                        return;
                    }
                    // The zone word is only reported; unlock follows whatever it says.
                    report(LoaderEvent::makeSecurityProbed(xbl::securityZoneTexts(reply[1])));
                    unlock();
                });
}

// Sends a key without asking the device for a seed, so the access module is called with a null
// challenge of length zero.
void XblEmuLoader::unlock()
{
    std::array<unsigned char, kKeyBytes> key{};
    unsigned length = kKeyBytes;
    // A module that gives no key must not let a zeroed buffer go out as one.
    if (!mTargetAccess->getChallengeResponse(nullptr, 0, kKeyBytes, key.data(), &length))
    {
        fail("Security access denied.");
        return;
    }
    // The module sets the length, so it is capped at the array's size before it is used as a copy
    // range.
    length = std::min(length, kKeyBytes);
    // The command is written as two bytes, high byte first, because this message is built from
    // bytes and not from words.
    std::vector<unsigned char> message{0x00, xbl::SendKey};
    message.insert(message.end(), key.begin(), key.begin() + length);
    // The message holds its own copy by now, so the array is cleared before the command goes out.
    key.fill(0);
    // The key travels in the unit only; the loader writes no line of it.
    sendCommand(xbl::requestBytes(std::move(message), targetAddress()), kCommandTimeoutMs, 1, kSecurityFailures,
                [this](const Words& reply)
                {
                    // A value here is the text of the failure; an empty result means the key was
                    // accepted.
                    if (const auto failure = xbl::checkKeyReply(reply))
                    {
                        fail(*failure);
                        return;
                    }
                    report(LoaderEvent::makeAccessAuthorized());
                    getChipId();
                });
}

// The reply has two forms. Three words carry a 16-bit ID and revision; seven words carry both as
// 32-bit values, high word first, after two leading words.
void XblEmuLoader::getChipId()
{
    sendCommand({xbl::GetChipId}, kCommandTimeoutMs, 1, noResponse("No response to get chip ID."),
                [this](const Words& reply)
                {
                    if ((reply.size() != 3 && reply.size() != 7) || reply[0] != xbl::replyCode(xbl::GetChipId))
                    {
                        fail("Invalid get chip ID response.");
                        return;
                    }
                    std::uint32_t id = reply[1];
                    std::uint32_t revision = reply[2];
                    bool identified = true;
                    if (reply.size() == 7)
                    {
                        // A nonzero word here only suppresses the identification report; the
                        // sequence still goes on to the flash API.
                        if (reply[2] != 0)
                        {
                            // A warning: the job goes on, and a host ends a job on an error event.
                            report(LoaderEvent::makeInfo("Unsupported chip revision."));
                            identified = false;
                        }
                        // The words 0x0001, 0x2345 make the ID 0x12345.
                        id = std::uint32_t{reply[3]} << 16 | reply[4];
                        revision = std::uint32_t{reply[5]} << 16 | reply[6];
                    }
                    if (identified)
                    {
                        // Zero in both values is not reported as an identified target.
                        if (id == 0 && revision == 0)
                            report(LoaderEvent::makeNoEvent());
                        else
                            report(LoaderEvent::makeTargetIdentified((boost::format("0x%X") % id).str(),
                                                                     std::to_string(revision)));
                    }
                    getFlashApi();
                });
}

void XblEmuLoader::getFlashApi()
{
    sendCommand({xbl::GetFlashApi}, kCommandTimeoutMs, 1, noResponse("No response to get flash API."),
                [this](const Words& reply)
                {
                    if (reply.size() != 2 || reply[0] != xbl::replyCode(xbl::GetFlashApi))
                    {
                        fail("Invalid get flash API response.");
                        return;
                    }
                    // Both halves are printed in hexadecimal without padding: 0x0210 becomes
                    // "2.10" and 0x0105 becomes "1.5".
                    report(LoaderEvent::makeFlashApiIdentified(
                        (boost::format("%X.%X") % (reply[1] >> 8) % (reply[1] & 0xFF)).str()));
                    eraseNextSector(0, mParams.sectorMask);
                });
}

// Bit 0 of remaining stands for the given sector. A mask of 0x14 is shifted twice to reach sector
// 2; the next call gets sector 3 with 0x2, which leads to sector 4, and the one after gets zero
// and starts programming.
void XblEmuLoader::eraseNextSector(unsigned sector, std::uint64_t remaining)
{
    // A mask that is zero from the start erases nothing, yet still reports the stage as completed.
    // This test also guarantees that the shifting loop below finds a set bit and ends.
    if (remaining == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        programBlock(mBlocks.begin(), kCommandTimeoutMs, kProgramAttempts);
        return;
    }
    while (!(remaining & 1))
    {
        ++sector;
        remaining >>= 1;
    }
    sendCommand(xbl::eraseRequest(sector), kEraseTimeoutMs, kEraseAttempts, noResponse("No response to erase flash."),
                [this, sector, remaining](const Words& reply)
                {
                    if (const auto failure = xbl::checkEraseReply(reply))
                    {
                        fail(*failure);
                        return;
                    }
                    std::string tag;
                    // A sector without a tag is shown as "?"; that affects the report only.
                    if (!mChip.getErasableSectorTag(0, sector, tag))
                        tag = "?";
                    report(LoaderEvent::makeSomeFlashErased({tag}));
                    // Both arguments move on by one together, which keeps bit 0 in step with the
                    // sector number.
                    eraseNextSector(sector + 1, remaining >> 1);
                });
}
