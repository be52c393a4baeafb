// The device steps: unlock, identification, erase, and writing the image.
#include "loaders/loader/xbl_loader/XblLoader.h"

#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

#include <array>

namespace {

// XblLoader's constructor passes XblSequence a separate set of limits with the same numbers, so a
// change here does not reach those.
constexpr unsigned kSecurityTimeoutMs = 200;
constexpr unsigned kIdentifyTimeoutMs = 200;
constexpr unsigned kFlashTimeoutMs = 1000;
// Length of both the challenge and the response to it.
constexpr std::size_t kChallengeBytes = 8;
// Upper limit for a key sent without a challenge.
constexpr unsigned kDirectKeyCapacity = 16;

// Uppercase digits without padding: 42 becomes 0x2A.
std::string hexText(std::uint32_t value)
{
    return (boost::format("0x%X") % value).str();
}

} // namespace

// Chooses how to unlock: by challenge where the target access supports it, otherwise by direct
// key, which ModeSblDcsm precedes with a probe if any sector is involved. The null test here
// covers sendChallengeRequest and sendDirectKey, which use mTargetAccess without testing it
// themselves.
void XblLoader::stepSecurity()
{
    if (!mTargetAccess)
    {
        fail("Invalid target access configured.");
        return;
    }
    if (mTargetAccess->supportsChallenge())
        sendChallengeRequest();
    else if (mMode == ModeSblDcsm && (mSectorMask | mImageErasableSectorMask | mImageOtpSectorMask) != 0)
        stepSecurityProbe();
    else
        sendDirectKey();
}

void XblLoader::sendChallengeRequest()
{
    // The challenge reply is read as bytes: 0x00, 0x42, then the challenge.
    exchange(xbl::request({xbl::GetChallenge}, targetAddress()), kSecurityTimeoutMs, 1,
             {"Security access no response.", true, "Security access denied.", false},
             [this](const Unit& unit)
             {
                 const std::vector<unsigned char> reply = unit->getData();
                 // A good reply has 2 + 8 = 10 bytes. The size is tested first, so the indexed
                 // reads and the challenge at offset 2 stay within the reply.
                 if (reply.size() != 2 + kChallengeBytes || reply[0] != 0x00 ||
                     reply[1] != xbl::replyCode(xbl::GetChallenge))
                 {
                     fail("Invalid security access response.");
                     return;
                 }
                 // Starts zero-filled, and all eight bytes are appended below, so the key message
                 // has 10 bytes.
                 std::array<unsigned char, kChallengeBytes> response{};
                 unsigned length = 0;
                 mTargetAccess->getChallengeResponse(reply.data() + 2, kChallengeBytes, kChallengeBytes,
                                                     response.data(), &length);
                 std::vector<unsigned char> message{0x00, xbl::SendKey};
                 message.insert(message.end(), response.begin(), response.end());
                 sendKey(std::move(message));
             });
}

// Asks about the OTP sectors and, as one mask, the sectors to erase together with those the image
// occupies: 0b0011 and 0b0110 are sent as 0b0111.
void XblLoader::stepSecurityProbe()
{
    exchange(xbl::securityProbeRequest(mImageOtpSectorMask, mSectorMask | mImageErasableSectorMask),
             kSecurityTimeoutMs, 1, {"Security access no response.", true, "Security access denied.", false},
             [this](const Words& reply) {
                 if (reply.size() != 2 || reply[0] != xbl::replyCode(xbl::SecurityProbe))
                 {
                     fail("Invalid security probe response.");
                     return;
                 }
                 // The zone states are reported but not judged; the key is sent whatever they are.
                 report(LoaderEvent::makeSecurityProbed(xbl::securityZoneTexts(reply[1])));
                 sendDirectKey();
             });
}

// Gets the key from the same call as a challenge response, but with no challenge: a null pointer
// and length 0. length goes in as the capacity and is read back as the size of the key.
void XblLoader::sendDirectKey()
{
    std::array<unsigned char, kDirectKeyCapacity> key{};
    unsigned length = kDirectKeyCapacity;
    mTargetAccess->getChallengeResponse(nullptr, 0, kDirectKeyCapacity, key.data(), &length);
    // Keeps the range inserted below inside the array, even if a larger length comes back. A
    // length of 0 sends just the two leading bytes.
    length = std::min(length, kDirectKeyCapacity);
    std::vector<unsigned char> message{0x00, xbl::SendKey};
    message.insert(message.end(), key.begin(), key.begin() + length);
    sendKey(std::move(message));
}

// Both ways to unlock end here. The reply is read as 16-bit words, unlike the challenge reply,
// which is read as bytes.
void XblLoader::sendKey(std::vector<unsigned char> message)
{
    // The key message is never written to the loader's own log.
    exchange(xbl::requestBytes(std::move(message), targetAddress()), kSecurityTimeoutMs, 1,
             {"Security access no response.", true, "Security access denied.", false},
             [this](const Unit& unit)
             {
                 const Words reply = unit->getData16();
                 if (const auto failure = xbl::checkKeyReply(reply))
                 {
                     fail(*failure);
                     return;
                 }
                 report(LoaderEvent::makeAccessAuthorized());
                 afterSecurity();
             });
}

// ModeMbl skips the identification and goes straight to the flash API and the erase.
void XblLoader::afterSecurity()
{
    if (mMode == ModeMbl)
        stepFlashApi();
    else
        stepChipId();
}

// Accepts two reply layouts. Three words hold the ID and the revision in one word each. Seven
// words hold a revision status in word 2, then the ID and the revision as two words each, high
// word first.
void XblLoader::stepChipId()
{
    exchange({xbl::GetChipId}, kIdentifyTimeoutMs, 1, {"No response to get chip ID.", true, "No response.", true},
             [this](const Words& reply) {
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
                     // A nonzero status costs the run its identification event but does not stop
                     // it; the steps below still follow.
                     if (reply[2] != 0)
                     {
                         // A warning: the job goes on, and the engine ends a run on an error event.
                         report(LoaderEvent::makeInfo("Unsupported chip revision."));
                         identified = false;
                     }
                     // Widened before the shift, since a 16-bit word would otherwise be promoted
                     // to a signed int and its top bit shifted into the sign. Words 0x0001 and
                     // 0x0203 give 0x10203.
                     id = std::uint32_t{reply[3]} << 16 | reply[4];
                     revision = std::uint32_t{reply[5]} << 16 | reply[6];
                 }
                 if (identified)
                 {
                     // An ID and revision that are both zero identify nothing, so an empty event
                     // is reported instead of a target.
                     if (id == 0 && revision == 0)
                         report(LoaderEvent::makeNoEvent());
                     else
                         report(LoaderEvent::makeTargetIdentified(hexText(id), std::to_string(revision)));
                 }
                 // ModeXbl reads the flash API version and erases first. The other modes that
                 // identify the chip go on to programming without an erase step.
                 if (mMode == ModeXbl)
                     stepFlashApi();
                 else
                     stepProgramSize();
             });
}

void XblLoader::stepFlashApi()
{
    exchange({xbl::GetFlashApi}, kIdentifyTimeoutMs, 1, {"No response to get flash API.", true, "No response.", true},
             [this](const Words& reply) {
                 if (reply.size() != 2 || reply[0] != xbl::replyCode(xbl::GetFlashApi))
                 {
                     fail("Invalid get flash API response.");
                     return;
                 }
                 // High byte, then low byte, in hexadecimal without padding: 0x0210 reads 2.10 and
                 // 0x0205 reads 2.5.
                 report(LoaderEvent::makeFlashApiIdentified(
                     (boost::format("%X.%X") % (reply[1] >> 8) % (reply[1] & 0xFF)).str()));
                 stepErase(mSectorMask);
             });
}

// Erases the lowest sector left in the mask, then calls itself from the reply handler with that
// sector removed. A mask of zero sends nothing, reports completion and moves on to the program
// size.
void XblLoader::stepErase(std::uint64_t remaining)
{
    if (remaining == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        stepProgramSize();
        return;
    }
    unsigned sector = 0;
    // Finds the lowest set bit. The loop ends because remaining is not zero here.
    while (!(remaining >> sector & 1))
        ++sector;
    // Clears the bits up to and including sector. For 0b10100 and sector 2, (2 << 2) - 1 is 0b111,
    // which leaves 0b10000. Nothing lies above sector 63, so the rest is then zero.
    const std::uint64_t rest = sector == 63 ? 0 : remaining & ~((std::uint64_t{2} << sector) - 1);
    exchange(xbl::eraseRequest(sector), kFlashTimeoutMs, 2, {"No response to erase flash.", true, "No response.", true},
             [this, sector, rest](const Words& reply) {
                 if (const auto failure = xbl::checkEraseReply(reply))
                 {
                     fail(*failure);
                     return;
                 }
                 std::string tag;
                 // A sector without a known tag is still reported, as "?", because the erase
                 // itself succeeded.
                 if (!mChip.getErasableSectorTag(0, sector, tag))
                     tag = "?";
                 report(LoaderEvent::makeSomeFlashErased({tag}));
                 stepErase(rest);
             });
}

// Lets the device set the block size before programming. A reply of another shape is not an error:
// the blocks already in mBlocks are then used as they are.
void XblLoader::stepProgramSize()
{
    const Failures texts{"No response to get long program flash size.", true,
                         "No response to get long program flash size.", true};
    exchange({xbl::GetLongProgramSize}, kFlashTimeoutMs, 1, texts, [this](const Words& reply) {
        if (reply.size() == 2 && reply[0] == xbl::replyCode(xbl::GetLongProgramSize))
        {
            const unsigned words = xbl::repacketizedWords(reply[1]);
            commLog(1, "Repaketizing for length [words]: " + std::to_string(words));
            mBlocks.clear();
            // The call takes bytes, two per 16-bit word, so 512 words ask for 1024. The tests
            // before it stop the evaluation on a zero size or a missing image.
            if (words == 0 || !mImage || !mImage->getBinaryDataForProgramming(static_cast<int>(2 * words), mBlocks, false))
            {
                fail("Unable to re-packetize binary data.");
                return;
            }
        }
        // begin() is taken here, after any new split, because clearing mBlocks invalidates earlier
        // iterators.
        stepProgram(mBlocks.begin());
    });
}

// Sends one block and goes on to the next from the reply handler. The handler keeps the iterator,
// so mBlocks must stay unchanged until the last block is done. Without blocks, afterProgramming
// follows at once.
void XblLoader::stepProgram(BlockMap::const_iterator block)
{
    if (block == mBlocks.begin())
        mBlocksProgrammed = 0;
    if (block == mBlocks.end())
    {
        afterProgramming();
        return;
    }
    const std::uint32_t address = block->first;
    exchange(xbl::programRequest(address, block->second), kFlashTimeoutMs, 2,
             {"No response to program flash.", true, "No response.", true},
             [this, block, address](const Words& reply) {
                 // Four or five words are valid: code, address high and low, status and, in the
                 // longer form, a second error value that is added to the failure text.
                 if ((reply.size() != 4 && reply.size() != 5) || reply[0] != xbl::replyCode(xbl::ProgramFlash))
                 {
                     fail("Invalid program flash response.");
                     return;
                 }
                 const std::uint32_t replied = std::uint32_t{reply[1]} << 16 | reply[2];
                 // The device echoes the address. Comparing it before the status keeps a reply
                 // meant for another block from being counted for this one.
                 if (replied != address)
                 {
                     fail((boost::format("Address out of sequence (got response to 0x%x instead of 0x%x).") % replied %
                           address)
                              .str());
                     return;
                 }
                 if (reply[3] != 0)
                 {
                     fail(reply.size() == 4
                              ? (boost::format("Flash program error at 0x%x: %d") % replied % reply[3]).str()
                              : (boost::format("Flash program error at 0x%x: %d/%d") % replied % reply[3] % reply[4])
                                    .str());
                     return;
                 }
                 ++mBlocksProgrammed;
                 // Two of eight blocks give 0.25. The map holds at least the block just written,
                 // so the divisor is not zero.
                 mProgress = static_cast<double>(mBlocksProgrammed) / static_cast<double>(mBlocks.size());
                 report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), block->second.size()));
                 stepProgram(std::next(block));
             });
}

// ModeXbl and ModeMbl verify what was written; the other modes branch without a verify step.
void XblLoader::afterProgramming()
{
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    if (mMode == ModeXbl || mMode == ModeMbl)
        stepVerify();
    else
        stepBranch();
}
