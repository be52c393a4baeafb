/*
 * Models the device end of a UDS programming sequence: a request goes in, the answer comes out,
 * and the state changes on the way. The first byte selects a handler, which checks length, lock,
 * session and sequence before it changes anything that depends on them. A download needs a session
 * change to programming, then seed and key, because changing the session locks the device again.
 * After that come the download request, numbered data blocks and the exit, which returns the CRC
 * of the received bytes. The handlers share the session, lock and download members, so the order
 * of requests decides the answers.
 */
#include "loaders/loader/xcbl_tester/XcblDevice.h"

#include "image/Crc16.h"

#include <boost/format.hpp>

#include <algorithm>

namespace {

using Bytes = XcblDevice::Bytes;

// Negative response codes (ISO 14229-1).
constexpr std::uint8_t kSubFunctionNotSupported = 0x12;
constexpr std::uint8_t kIncorrectLength = 0x13;
constexpr std::uint8_t kBusyRepeatRequest = 0x21;
constexpr std::uint8_t kConditionsNotCorrect = 0x22;
constexpr std::uint8_t kRequestSequenceError = 0x24;
constexpr std::uint8_t kRequestOutOfRange = 0x31;
constexpr std::uint8_t kSecurityAccessDenied = 0x33;
constexpr std::uint8_t kInvalidKey = 0x35;
constexpr std::uint8_t kExceededNumberOfAttempts = 0x36;
constexpr std::uint8_t kTransferDataSuspended = 0x71;
constexpr std::uint8_t kWrongBlockSequenceCounter = 0x73;

constexpr std::uint8_t kProgrammingSession = 0x02;
constexpr std::uint16_t kVerifyRoutine = 0x0304;
constexpr std::uint16_t kEraseRoutine = 0xFF00;
// Busy answers before routine 0304 gives its results.
constexpr std::int32_t kVerifyBusyAnswers = 2;

Bytes negative(std::uint8_t service, std::uint8_t code)
{
    return {0x7F, service, code};
}

// Up to the last four of `count` bytes from `first`, big-endian.
std::uint32_t bigEndian(const Bytes& bytes, std::size_t first, std::size_t count)
{
    // Older bytes are shifted out of the 32 bits: 01 02 03 04 05 gives 0x02030405. A count of zero
    // gives 0. The caller must have checked that the bytes exist.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value << 8 | bytes[first + i];
    return value;
}

} // namespace

// The expected key is not touched, so it can be set before or after. The CRC, the sizes and the
// block counter need no reset here: requestDownload sets them before a block is accepted.
void XcblDevice::reset()
{
    mDownloadActive = false;
    mSession = 1;
    mUnlocked = false;
    mSeedRequested = false;
    mFailedKeyAttempts = 0;
}

XcblDevice::Answer XcblDevice::serve(const Bytes& request)
{
    // Must come before the switch, which reads the first byte. The handlers rely on having at
    // least that one.
    if (request.empty())
        return {Answer::EmptyRequest, {}, {}};
    Answer answer;
    switch (request[0])
    {
    case 0x10:
    {
        bool suppressed = false;
        answer.reply = sessionControl(request, suppressed);
        // The flag is set only once the session was accepted, so a refused session change is
        // answered even when the tester asked for silence.
        if (suppressed)
            answer.kind = Answer::NoReply;
        return answer;
    }
    case 0x11:
        answer.reply = ecuReset(request);
        return answer;
    case 0x22:
        // No data identifier is readable.
        answer.reply = negative(0x22, request.size() == 3 ? kRequestOutOfRange : kIncorrectLength);
        return answer;
    case 0x27:
        answer.reply = securityAccess(request);
        return answer;
    case 0x31:
        return routineControl(request);
    case 0x34:
        answer.reply = requestDownload(request, answer.notice);
        return answer;
    case 0x35:
        answer.reply = negative(0x35, kSecurityAccessDenied);
        return answer;
    case 0x36:
        answer.reply = transferData(request);
        return answer;
    case 0x37:
        answer.reply = requestTransferExit();
        return answer;
    case 0x3E:
        // Answered without the sub-function byte, whatever the request holds.
        answer.reply = {0x7E};
        return answer;
    default:
        return {Answer::UnknownService, {}, {}};
    }
}

Bytes XcblDevice::sessionControl(const Bytes& request, bool& suppressed)
{
    if (request.size() < 2)
        return negative(0x10, kIncorrectLength);
    // The top bit asks for no positive answer and is not part of the session number: 0x82 selects
    // session 2 silently.
    const std::uint16_t session = request[1] & 0x7F;
    if (session < 1 || session > 4)
        return negative(0x10, kSubFunctionNotSupported);
    // A session change locks the device and forgets the seed and any download.
    mDownloadActive = false;
    mSession = session;
    mUnlocked = false;
    mSeedRequested = false;
    suppressed = (request[1] & 0x80) != 0;
    // P2 25 ms; P2* 3000 ms in the programming session, else 500 ms.
    const bool programming = request[1] == kProgrammingSession;
    return {0x50, static_cast<std::uint8_t>(session), 0x00, 0x19, static_cast<std::uint8_t>(programming ? 0x0B : 0x01),
            static_cast<std::uint8_t>(programming ? 0xB8 : 0xF4)};
}

Bytes XcblDevice::ecuReset(const Bytes& request)
{
    if (request.size() < 2)
        return negative(0x11, kIncorrectLength);
    // The lock is tested before the session, so a locked device answers 33 whatever its session
    // is.
    if (!mUnlocked)
        return negative(0x11, kSecurityAccessDenied);
    if (mSession != kProgrammingSession)
        return negative(0x11, kConditionsNotCorrect);
    mSession = 1;
    return {0x51, request[1]};
}

Bytes XcblDevice::securityAccess(const Bytes& request)
{
    if (request.size() < 2)
        return negative(0x27, kIncorrectLength);
    // The default session gives no seed, so the tester has to change the session first.
    if (mSession == 1)
        return negative(0x27, kConditionsNotCorrect);
    // One wrong key blocks security access until the next start.
    if (mFailedKeyAttempts != 0)
        return negative(0x27, kExceededNumberOfAttempts);
    if (request[1] == 0x01)
    {
        Bytes reply{0x67, 0x01};
        // An unlocked device sends eight zero bytes in place of the seed, which tells the tester
        // that no key is needed. The reply length stays the same.
        if (mUnlocked)
            reply.resize(reply.size() + kSeed.size(), 0);
        else
            reply.insert(reply.end(), kSeed.begin(), kSeed.end());
        mSeedRequested = true;
        return reply;
    }
    if (request[1] == 0x02)
    {
        // Ten bytes are needed: service, sub-function and an eight-byte key. The comparison below
        // reads eight bytes from offset 2 and relies on this.
        if (request.size() < 2 + kSeed.size())
            return negative(0x27, kIncorrectLength);
        if (!mSeedRequested)
            return negative(0x27, kRequestSequenceError);
        // The optional is tested before it is dereferenced. Without an expected key the request
        // falls through and counts as a failed attempt.
        if (mExpectedKey && std::equal(mExpectedKey->begin(), mExpectedKey->end(), request.begin() + 2))
        {
            mUnlocked = true;
            return {0x67, 0x02};
        }
        // A single failure is enough for the attempts check above to refuse later requests. It
        // also locks a device that was already unlocked.
        ++mFailedKeyAttempts;
        mUnlocked = false;
        return negative(0x27, kInvalidKey);
    }
    return negative(0x27, kSubFunctionNotSupported);
}

XcblDevice::Answer XcblDevice::routineControl(const Bytes& request)
{
    Answer answer;
    // Service, sub-function and the two-byte routine number must be there before they are read.
    if (request.size() < 4)
    {
        answer.reply = negative(0x31, kIncorrectLength);
        return answer;
    }
    const std::uint8_t subFunction = request[1];
    // The number is sent high byte first: 03 04 becomes 0x0304.
    const std::uint16_t routine = static_cast<std::uint16_t>(bigEndian(request, 2, 2));
    if (routine == kVerifyRoutine)
    {
        if (subFunction == 0x01)
        {
            // After a start, the first two result requests are answered busy (21) and the third
            // gets the result. This makes the tester go through its repeat handling.
            mRoutineCountdown = kVerifyBusyAnswers;
            answer.reply = {0x71, 0x01, 0x03, 0x04, 0x22, 0xFF};
        }
        else if (subFunction == 0x03)
        {
            if (mRoutineCountdown > 0)
            {
                --mRoutineCountdown;
                answer.reply = negative(0x31, kBusyRepeatRequest);
            }
            else
            {
                answer.reply = {0x71, 0x03, 0x03, 0x04, 0x20, 0x02};
            }
        }
        else
        {
            answer.reply = negative(0x31, kSubFunctionNotSupported);
        }
        return answer;
    }
    if (routine != kEraseRoutine)
    {
        answer.reply = negative(0x31, kRequestOutOfRange);
        return answer;
    }
    // The erase routine needs its parameters; which sectors they name is not examined.
    if (request.size() == 4)
        answer.reply = negative(0x31, kIncorrectLength);
    else if (!mUnlocked)
        answer.reply = negative(0x31, kSecurityAccessDenied);
    else if (mSession != kProgrammingSession)
        answer.reply = negative(0x31, kConditionsNotCorrect);
    else
    {
        // Erasing is answered in two parts: the caller sends response-pending first and this reply
        // afterwards.
        answer.kind = Answer::PendingReply;
        answer.reply = {0x71, subFunction, 0xFF, 0x00, 0x10};
    }
    return answer;
}

Bytes XcblDevice::requestDownload(const Bytes& request, std::string& notice)
{
    // The format byte (byte 2) is read only when present.
    if (request.size() < 3)
        return negative(0x34, kIncorrectLength);
    if (!mUnlocked)
        return negative(0x34, kSecurityAccessDenied);
    // A second download is refused while one is open. The exit or a session change closes it.
    if (mSession != kProgrammingSession || mDownloadActive)
        return negative(0x34, kConditionsNotCorrect);
    // The low half of the format byte is the address length, the high half the size length. For
    // 0x44 both are four, so the request must have at least 3 + 4 + 4 = 11 bytes.
    const std::size_t addressBytes = request[2] & 0x0F;
    const std::size_t sizeBytes = request[2] >> 4;
    if (request.size() < 3 + addressBytes + sizeBytes)
        return negative(0x34, kIncorrectLength);
    // Values of more than four bytes keep their last four.
    mDownloadAddress = bigEndian(request, 3, addressBytes);
    mDownloadSize = bigEndian(request, 3 + addressBytes, sizeBytes);
    notice = (boost::format("Transfer started at address: 0x%1$x of length: 0x%2$x") % mDownloadAddress %
              mDownloadSize)
                 .str();
    // All checks are done by now, so a refused request leaves no download open. The block counter
    // starts at 0, which makes 1 the number of the first data block.
    mDownloadActive = true;
    Crc16::init(mCrc);
    mReceived = 0;
    mLastBlockCounter = 0;
    // maxNumberOfBlockLength: two bytes, 0x0400.
    return {0x74, 0x20, 0x04, 0x00};
}

Bytes XcblDevice::transferData(const Bytes& request)
{
    if (!mDownloadActive)
        return negative(0x36, kRequestSequenceError);
    if (request.size() < 2)
        return negative(0x36, kIncorrectLength);
    const std::uint8_t counter = request[1];
    if (counter == mLastBlockCounter)
        // A repeated block: acknowledged again, its data not taken twice.
        return {0x76, counter};
    // The cast makes the counter wrap: after 0xFF the next block is 0x00. Without it the sum would
    // be 256, which no byte can equal.
    if (counter != static_cast<std::uint8_t>(mLastBlockCounter + 1))
        return negative(0x36, kWrongBlockSequenceCounter);
    // The data must be whole 16-bit pairs.
    if (request.size() % 2 != 0)
        return negative(0x36, kTransferDataSuspended);
    for (std::size_t i = 2; i + 1 < request.size(); i += 2)
    {
        // Checked before each pair, so data beyond the announced size does not reach the CRC.
        if (mReceived >= mDownloadSize)
            return negative(0x36, kRequestSequenceError);
        Crc16::update(static_cast<unsigned char>(request[i]), mCrc);
        Crc16::update(static_cast<unsigned char>(request[i + 1]), mCrc);
        mReceived += 2;
    }
    // The counter moves on only after the whole block was taken; a refused block is not remembered
    // as the last one.
    mLastBlockCounter = counter;
    return {0x76, counter};
}

Bytes XcblDevice::requestTransferExit()
{
    // The received count must match the announced size exactly. It grows in twos, so only an even
    // size can be met: a size of 5 goes from 4 to 6 and is refused here.
    if (!mDownloadActive || mReceived != mDownloadSize)
        return negative(0x37, kRequestSequenceError);
    mDownloadActive = false;
    // The CRC goes out high byte first, for the tester to compare with its own.
    return {0x77, static_cast<std::uint8_t>(mCrc >> 8), static_cast<std::uint8_t>(mCrc & 0xFF)};
}
