// The programming sequence: ping, programming session, security access, erase, one download per segment,
// verification and reset; and, in run mode 1, the requests that hold a resetting device in its boot loader.
#include "loaders/loader/xcbl_loader/XcblLoader.h"

#include "image/Crc16.h"
#include "loaders/loader/LoaderSectorTag.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <array>

namespace {

// Milliseconds added to both time limits that the device announces.
constexpr std::uint32_t kP2Margin = 1000;
// Seed and key have the same length.
constexpr std::size_t kSeedBytes = 8;
// One sector for each bit of the 64-bit erase mask.
constexpr unsigned kSectors = 64;

using Bytes = XcblLoader::Bytes;

// Appends the lowest `bytes` bytes of the value, highest first: 0x1234 in four bytes gives 00 00
// 12 34. Higher bits that do not fit are dropped.
void appendBigEndian(Bytes& out, std::uint64_t value, unsigned bytes)
{
    for (unsigned i = bytes; i > 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

std::uint32_t bigEndian16(std::uint8_t high, std::uint8_t low)
{
    return std::uint32_t{high} << 8 | low;
}

// RoutineControl start of the erase routine FF00 for one sector: its mask bit in the fewest of 1, 2, 4 or
// 8 bytes.
Bytes eraseRequest(unsigned sector)
{
    // Sector 3 gives 31 01 FF 00 08, and sector 9 gives 31 01 FF 00 02 00, since bit 9 needs two
    // bytes.
    Bytes request{0x31, 0x01, 0xFF, 0x00};
    const unsigned bytes = sector < 8 ? 1 : sector < 16 ? 2 : sector < 32 ? 4 : 8;
    // The one must be 64 bits wide, because the sector can be as high as 63.
    appendBigEndian(request, std::uint64_t{1} << sector, bytes);
    return request;
}

// Covers the whole segment, not one block, because the device reports a single CRC when the
// transfer is closed.
std::uint16_t segmentCrc(const Bytes& bytes)
{
    unsigned short crc = 0;
    Crc16::init(crc);
    for (const std::uint8_t byte : bytes)
        Crc16::update(static_cast<unsigned char>(byte), crc);
    return crc;
}

} // namespace

void XcblLoader::ping(unsigned attemptsLeft)
{
    sendRequest({0x3E, 0x00},
                [this, attemptsLeft](const boost::system::error_code& code, const Bytes& response)
                {
                    // Only a time-out is tried again. It has to be tested before failedWait, which
                    // would end the run on it; with attemptsLeft at 1 the last attempt has been
                    // used.
                    if (code == boost::asio::error::timed_out)
                    {
                        if (attemptsLeft > 1)
                            ping(attemptsLeft - 1);
                        else
                            fail("No response to ping.", true);
                        return;
                    }
                    if (failedWait(code))
                        return;
                    if (response != Bytes{0x7E})
                    {
                        fail("Invalid UDS_Response_TP response.");
                        return;
                    }
                    report(LoaderEvent::makeConnectionEstablished());
                    openProgrammingSession();
                });
}

void XcblLoader::openProgrammingSession()
{
    sendRequest({0x10, 0x02},
                [this](const boost::system::error_code& code, const Bytes& response)
                {
                    if (failedWait(code))
                        return;
                    // The six bytes are the service, the session, and two limits of two bytes
                    // each, high byte first.
                    if (response.size() != 6 || response[0] != 0x50)
                    {
                        fail("Invalid UDS_Response_DIAG.");
                        return;
                    }
                    if (response[1] != 0x02)
                    {
                        fail("Programming session denied.");
                        return;
                    }
                    // The bytes 00 32 are 50 ms, which becomes 1050 with the margin. The limits
                    // are replaced before the next request goes out.
                    mP2Ms = bigEndian16(response[2], response[3]) + kP2Margin;
                    mP2StarMs = bigEndian16(response[4], response[5]) + kP2Margin;
                    log((boost::format("P2CAN: %1% P2*CAN: %2%") % mP2Ms % mP2StarMs).str());
                    requestSeed();
                });
}

void XcblLoader::requestSeed()
{
    sendRequest({0x27, 0x01}, [this](const boost::system::error_code& code, const Bytes& response)
                { onSecurityResponse(code, response); });
}

// Handles the answers to both the seed request and the key, told apart by the second byte. 01 with
// a real seed leads to sendKey; 01 without one, or 02 after a key, means access is granted and
// erasing starts.
void XcblLoader::onSecurityResponse(const boost::system::error_code& code, const Bytes& response)
{
    if (failedWait(code))
        return;
    const char* const invalid = "Invalid UDS_Response_SECURITY.";
    if (response.size() < 2 || response[0] != 0x67)
    {
        fail(invalid);
        return;
    }
    if (response[1] == 0x01)
    {
        // In UDS a seed of zeros says that the device is already unlocked, so no key is needed. A
        // response that has only the two leading bytes is taken the same way.
        const bool noSeed = response.size() == 2 ||
                            (response.size() == 2 + kSeedBytes &&
                             std::all_of(response.begin() + 2, response.end(), [](std::uint8_t b) { return b == 0; }));
        if (!noSeed)
        {
            // A usable response has exactly 10 bytes, two leading ones and eight of seed; any
            // other length is refused instead of being passed on short.
            if (response.size() != 2 + kSeedBytes)
                fail(invalid);
            else
                sendKey(Bytes(response.begin() + 2, response.end()));
            return;
        }
    }
    else if (response[1] != 0x02)
    {
        fail(invalid);
        return;
    }
    report(LoaderEvent::makeAccessAuthorized());
    eraseNextSector(0);
}

void XcblLoader::sendKey(const Bytes& seed)
{
    // A key the module could not compute is never sent: it would spend one of the device's attempts.
    if (!mTargetAccess)
    {
        fail("Invalid target access configured.");
        return;
    }
    std::array<unsigned char, kSeedBytes> key{};
    // On input this is the room in the array, on output the number of bytes the module wrote.
    // Fewer than eight count as a refusal, because the request below always copies the full array.
    unsigned length = kSeedBytes;
    if (!mTargetAccess->getChallengeResponse(seed.data(), kSeedBytes, kSeedBytes, key.data(), &length) ||
        length < kSeedBytes)
    {
        fail("Security access denied.");
        return;
    }
    Bytes request{0x27, 0x02};
    request.insert(request.end(), key.begin(), key.end());
    // The request has its own copy, so the array is cleared before sending.
    key.fill(0);
    sendRequest(std::move(request), [this](const boost::system::error_code& code, const Bytes& response)
                { onSecurityResponse(code, response); });
}

// Erases one sector per call and is called again from the response handler with the next index. A
// mask of 0x9 erases sectors 0 and 3, then runs up to 64 and moves on to the download.
void XcblLoader::eraseNextSector(unsigned index)
{
    // The range test has to come first: it keeps the shift below 64, beyond which it would be
    // undefined.
    while (index < kSectors && ((mParams.eraseMask >> index) & 1) == 0)
        ++index;
    // An erase mask of zero arrives here at once, and the stage is still reported as completed.
    if (index >= kSectors)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        requestDownload(mImage.begin());
        return;
    }
    sendRequest(eraseRequest(index),
                [this, index](const boost::system::error_code& code, const Bytes& response)
                {
                    if (failedWait(code))
                        return;
                    if (response.size() != 5 || response[0] != 0x71)
                    {
                        fail("Invalid UDS_Response_SERVICE.");
                        return;
                    }
                    report(LoaderEvent::makeSomeFlashErased({erasedSectorTag(mChip, index)}));
                    eraseNextSector(index + 1);
                });
}

// Forms the outer loop over the segments: request, blocks, exit with CRC check, then exitTransfer
// calls it for the next segment. After the last one, or at once for an empty image, verification
// starts.
void XcblLoader::requestDownload(Image::const_iterator segment)
{
    if (segment == mImage.end())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        verify(0x01);
        return;
    }
    if (segment == mImage.begin())
        mBytesTransferred = 0;
    // Data format 00 (plain), then four bytes of address and four of length.
    Bytes request{0x34, 0x00, 0x44};
    // A segment of 256 bytes at 0x80000 gives 34 00 44, then 00 08 00 00, then 00 00 01 00.
    appendBigEndian(request, segment->first, 4);
    appendBigEndian(request, segment->second.size(), 4);
    sendRequest(std::move(request),
                [this, segment](const boost::system::error_code& code, const Bytes& response)
                {
                    if (failedWait(code))
                        return;
                    if (response.size() < 2 || response[0] != 0x74)
                    {
                        fail("Invalid UDS_Response_REQUEST_DOWNLOAD.");
                        return;
                    }
                    // The high nibble counts the bytes of the maximum block length, which includes the
                    // service byte and the counter.
                    const unsigned lengthBytes = response[1] >> 4;
                    // This stays zero if the byte count is outside 1 to 4 or the response is too
                    // short, so the test for a too small block refuses those cases as well. The
                    // response 74 20 01 02 has two length bytes and gives 258, which leaves 256
                    // for data.
                    std::uint64_t maxBlock = 0;
                    if (lengthBytes >= 1 && lengthBytes <= 4 && response.size() >= 2 + lengthBytes)
                        for (unsigned i = 0; i < lengthBytes; ++i)
                            maxBlock = maxBlock << 8 | response[2 + i];
                    // Below three there is no room for even one data byte beside the service byte
                    // and the counter.
                    if (maxBlock < 3)
                    {
                        fail("Invalid block transfer size.");
                        return;
                    }
                    const std::uint64_t payload = maxBlock - 2;
                    log((boost::format("Max block size: %1%") % payload).str());
                    transferBlock(segment, 1, payload);
                });
}

// Sends one block and calls itself from the response handler for the next. The counter starts at 1
// and is kept in 64 bits so that the offset stays right in long segments; only its low byte is
// sent, so block 256 goes out as 00.
void XcblLoader::transferBlock(Image::const_iterator segment, std::uint64_t counter, std::uint64_t payload)
{
    const Bytes& bytes = segment->second;
    const std::uint64_t offset = (counter - 1) * payload;
    // A segment whose length is a multiple of the payload ends with a block without data.
    if (offset > bytes.size())
    {
        exitTransfer(segment);
        return;
    }
    // The last block is cut at the segment's end: in the 600-byte example it carries 88 bytes.
    const std::uint64_t end = std::min<std::uint64_t>(offset + payload, bytes.size());
    Bytes request{0x36, static_cast<std::uint8_t>(counter)};
    request.insert(request.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
    sendRequest(std::move(request),
                [this, segment, counter, payload, offset, end](const boost::system::error_code& code,
                                                               const Bytes& response)
                {
                    if (failedWait(code))
                        return;
                    if (response.size() != 2 || response[0] != 0x76)
                    {
                        fail("Invalid UDS_Response_TRANSFER_DATA.");
                        return;
                    }
                    // The device echoes only the low byte, so the counter is narrowed before the
                    // comparison.
                    if (response[1] != static_cast<std::uint8_t>(counter))
                    {
                        fail("Invalid transfer sequence counter.");
                        return;
                    }
                    // Bytes are counted only after the device has acknowledged them, so a block
                    // under way does not show in the progress.
                    mBytesTransferred += end - offset;
                    // An image of empty segments is wholly sent once its blocks are acknowledged.
                    mProgress = mImageSize == 0 ? 1.0 : double(mBytesTransferred) / double(mImageSize);
                    // Offsets count bytes while the reported address counts the chip's own units:
                    // with two bytes per unit, offset 256 adds 128 to the segment's address. The
                    // lower bound of one prevents a division by zero.
                    const unsigned lau = std::max(1u, mChip.getLauInBytes());
                    const std::uint64_t address = segment->first + offset / lau;
                    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), end - offset));
                    transferBlock(segment, counter + 1, payload);
                });
}

// Closes the segment's transfer. The next segment is requested only if the CRC in the response,
// high byte first, equals the one computed from the loader's own copy of the data.
void XcblLoader::exitTransfer(Image::const_iterator segment)
{
    sendRequest({0x37},
                [this, segment](const boost::system::error_code& code, const Bytes& response)
                {
                    if (failedWait(code))
                        return;
                    if (response.size() != 3 || response[0] != 0x77)
                    {
                        fail("Invalid UDS_Response_TRANSFER_DATA.");
                        return;
                    }
                    if (bigEndian16(response[1], response[2]) != segmentCrc(segment->second))
                    {
                        fail("CRC error detected.");
                        return;
                    }
                    requestDownload(std::next(segment));
                });
}

// Runs twice, first to start the routine and then to fetch its result. The response's second byte
// decides which half has been answered, not the subFunction that was sent.
void XcblLoader::verify(std::uint8_t subFunction)
{
    // RoutineControl of routine 0304: start (01), then request its results (03).
    sendRequest({0x31, subFunction, 0x03, 0x04},
                [this](const boost::system::error_code& code, const Bytes& response)
                {
                    if (failedWait(code))
                        return;
                    if (response.size() != 6 || response[0] != 0x71)
                    {
                        fail("Invalid UDS_Response_SERVICE.");
                        return;
                    }
                    if (response[2] != 0x03 || response[3] != 0x04)
                    {
                        fail("Invalid service ID reported.");
                        return;
                    }
                    // The start is only acknowledged here; its last two bytes are not evaluated,
                    // since the verdict comes with the second request.
                    if (response[1] == 0x01)
                    {
                        verify(0x03);
                    }
                    else if (response[1] == 0x03)
                    {
                        // Only 02 in the last byte passes; every other value ends the run before
                        // the reset.
                        if (response[5] != 0x02)
                        {
                            fail("Image verify error.");
                            return;
                        }
                        report(LoaderEvent::makeImageVerified());
                        resetDevice();
                    }
                    else
                    {
                        fail("Invalid service status.");
                    }
                });
}

// Last step of the sequence: the run completes once the device has answered the reset request with
// 51.
void XcblLoader::resetDevice()
{
    sendRequest({0x11, 0x01},
                [this](const boost::system::error_code& code, const Bytes& response)
                {
                    if (failedWait(code))
                        return;
                    if (response.size() != 2 || response[0] != 0x51)
                    {
                        fail("Invalid UDS_Response_RESET.");
                        return;
                    }
                    finish(Completed, LoaderEvent::makeApplicationLaunched());
                });
}

// Repeats one request until the run is cancelled or a send fails. It uses send instead of
// sendRequest because no response will come to wait for: 82 is session 02 with the suppress bit 80
// set.
void XcblLoader::activateBootLoader()
{
    // Programming session with the positive response suppressed: nothing is awaited.
    send(requestUnit({0x10, 0x82}),
         [this](const boost::system::error_code& code, const Unit& confirmation)
         {
             // Returning without a new pause is what ends the repetition after a cancel.
             if (isAborted(code))
                 return;
             if (code)
             {
                 fail("Unexpected error: " + code.message());
                 return;
             }
             // A frame that was not confirmed is only reported, and the next request still
             // follows.
             if (!confirmedOk(code, confirmation))
                 report(LoaderEvent::makeInfo("Transmit error."));
             // The pause starts after the send has completed, so two of these requests are never
             // under way together.
             after(mTiming.activationGap, [this] { activateBootLoader(); });
         });
}
