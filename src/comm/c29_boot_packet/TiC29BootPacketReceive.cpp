// The indication side of the C29 boot-ROM adapter: one packet read field by field, then acknowledged.
#include "comm/c29_boot_packet/TiC29BootPacketAdapter.h"
#include "comm/serial_link/SerialLink.h"

#include <boost/asio/error.hpp>
#include <boost/format.hpp>

namespace
{
// Two different bytes in mirrored order, so the start and end of a packet cannot be taken for each
// other.
constexpr unsigned char kHeader[] = {0xE4, 0x1B};
constexpr unsigned char kFooter[] = {0x1B, 0xE4};
constexpr std::size_t kFieldBytes = 2;
// Offset of the first data byte in a received packet: header, length and command come before it.
constexpr std::size_t kDataOffset = 6;

// The bytes are widened as unsigned first, since a negative char would set the upper bits: 02 01
// gives 0x0102 and AD 00 gives 0x00AD. The field must hold at least two bytes, which the callers
// check.
std::uint16_t littleEndian(const std::vector<char>& field)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(field[0]) |
                                      (static_cast<unsigned char>(field[1]) << 8));
}

// The size is compared first, so a short field is refused without touching bytes it does not have.
bool isMarker(const std::vector<char>& field, const unsigned char (&marker)[2])
{
    return field.size() == kFieldBytes && static_cast<unsigned char>(field[0]) == marker[0] &&
           static_cast<unsigned char>(field[1]) == marker[1];
}
} // namespace

// Starts the chain of reads for one packet. Each field handler checks its bytes, sets the state
// for the next field and requests it, until receiveFooter sends the answer.
void TiC29BootPacketAdapter::doAsyncGetIndication(unsigned int timeoutMs, PacketHandler handler)
{
    log("asyncGetIndication");
    if (mState != Idle)
    {
        log("Transmission already in progress. Issuing 'try_again'");
        post(std::move(handler), boost::asio::error::try_again);
        return;
    }
    // Until the header arrives only the caller's time applies; receiveEnd tightens it afterwards.
    const SerialDeadline deadline = serialDeadlineAfter(timeoutMs);
    mState = WaitingForHeader;
    // The buffer must start empty, because receiveFooter finds the data at a fixed offset from its
    // beginning.
    mRxBuffer.clear();
    mRxChecksum = 0;
    log("Requesting 2 bytes for header. State -> 'WaitingForHeader'");
    readField(kFieldBytes, deadline, std::move(handler));
}

// The deadline travels inside the completion, so a limit once tightened holds for the following
// fields. The lambda is mutable so that the handler can be moved on to the next step.
void TiC29BootPacketAdapter::readField(std::size_t count, SerialDeadline deadline, PacketHandler handler)
{
    mSerialIo->asyncRead(count, deadline,
                         [this, deadline, handler = std::move(handler)](const boost::system::error_code& code,
                                                                        std::vector<char> data) mutable
                         { receiveEnd(code, data, deadline, std::move(handler)); });
}

// Common end of the field reads; mState tells which field has arrived. With 5 s left when the
// header comes in, the deadline shrinks to 1000 ms from then. A length arriving 200 ms later would
// allow 1200 ms, but the earlier 1000 ms stays. A packet time of 0 leaves the caller's deadline as
// it is.
void TiC29BootPacketAdapter::receiveEnd(const boost::system::error_code& code, const std::vector<char>& data,
                                        SerialDeadline deadline, PacketHandler handler)
{
    // Covers timeout and cancel too: the partial packet is given up and no unit is delivered.
    if (code)
    {
        log((boost::format("Error in receiveEnd: %1%") % code.message()).str());
        fail(handler, code);
        return;
    }
    if (logsDumps() && !data.empty())
        log(byteDump('+', data), 2);

    // Once the header is in, the whole rest of the packet must follow within the packet time.
    if (mPacketTimeoutMs != 0)
        deadline = earlierDeadline(deadline, serialNow() + boost::chrono::milliseconds(mPacketTimeoutMs));

    // A field handler may move the handler away only when it returns true. On false it must leave
    // it untouched, because fail still has to call it.
    bool valid = false;
    switch (mState)
    {
    case WaitingForHeader:
        valid = receiveHeader(data, deadline, handler);
        break;
    case WaitingForLength:
        valid = receiveLength(data, deadline, handler);
        break;
    case WaitingForCommand:
        valid = receiveCommand(data, deadline, handler);
        break;
    case WaitingForData:
        valid = receiveData(data, deadline, handler);
        break;
    case WaitingForChecksum:
        valid = receiveChecksum(data, deadline, handler);
        break;
    case WaitingForFooter:
        valid = receiveFooter(data, handler);
        break;
    default:
        log("Invalid state in receiveEnd.");
        break;
    }
    // A damaged packet gets neither ACK nor NAK; its bytes are dropped.
    if (!valid)
        fail(handler, boost::asio::error::fault);
}

// Bytes are not searched for a later header: two bytes that do not match end the attempt, and the
// caller has to ask again.
bool TiC29BootPacketAdapter::receiveHeader(const std::vector<char>& data, SerialDeadline deadline,
                                           PacketHandler& handler)
{
    if (!isMarker(data, kHeader))
    {
        log("Invalid header received. Returning to Idle state.");
        return false;
    }
    mRxBuffer.insert(mRxBuffer.end(), data.begin(), data.end());
    // The state is set before the read is started, as receiveEnd picks the next field handler by
    // it.
    mState = WaitingForLength;
    log("Valid header received. Reading 2 bytes for length. State -> 'WaitingForLength'");
    readField(kFieldBytes, deadline, std::move(handler));
    return true;
}

bool TiC29BootPacketAdapter::receiveLength(const std::vector<char>& data, SerialDeadline deadline,
                                           PacketHandler& handler)
{
    if (data.size() != kFieldBytes)
    {
        log("Invalid length data received. Returning to Idle state.");
        return false;
    }
    mRxBuffer.insert(mRxBuffer.end(), data.begin(), data.end());
    // Counts the data bytes alone, without the two command bytes, the same way sendPacket writes
    // it.
    mRxLength = littleEndian(data);
    mState = WaitingForCommand;
    log((boost::format("Length: %1% bytes. Reading 2 bytes for command. State -> 'WaitingForCommand'") % mRxLength)
            .str());
    readField(kFieldBytes, deadline, std::move(handler));
    return true;
}

bool TiC29BootPacketAdapter::receiveCommand(const std::vector<char>& data, SerialDeadline deadline,
                                            PacketHandler& handler)
{
    if (data.size() != kFieldBytes)
    {
        log("Invalid command data received. Returning to Idle state.");
        return false;
    }
    mRxBuffer.insert(mRxBuffer.end(), data.begin(), data.end());
    mRxCommand = littleEndian(data);
    // The sum begins with the command bytes; header and length are left out. Command bytes 02 01
    // start it at 3.
    mRxChecksum = static_cast<std::uint16_t>(static_cast<unsigned char>(data[0]) + static_cast<unsigned char>(data[1]));
    // A packet without data goes straight to its checksum, so no read of zero bytes is requested.
    if (mRxLength != 0)
    {
        mState = WaitingForData;
        log((boost::format("Command: 0x%1$04X. Reading %2% bytes for data. State -> 'WaitingForData'") % mRxCommand %
             mRxLength)
                .str());
        readField(mRxLength, deadline, std::move(handler));
        return true;
    }
    mState = WaitingForChecksum;
    log("No data. Reading 2 bytes for checksum. State -> 'WaitingForChecksum'");
    readField(kFieldBytes, deadline, std::move(handler));
    return true;
}

bool TiC29BootPacketAdapter::receiveData(const std::vector<char>& data, SerialDeadline deadline, PacketHandler& handler)
{
    // A shorter field would make receiveFooter copy checksum or footer bytes as data.
    if (data.size() != mRxLength)
    {
        log("Invalid data size received. Returning to Idle state.");
        return false;
    }
    mRxBuffer.insert(mRxBuffer.end(), data.begin(), data.end());
    // Each byte is added as unsigned: 0xAA counts as 170, where a signed char would subtract 86.
    // After command bytes 02 01 the sum becomes 0xAD.
    for (const char byte : data)
        mRxChecksum = static_cast<std::uint16_t>(mRxChecksum + static_cast<unsigned char>(byte));
    mState = WaitingForChecksum;
    log("Data received. Reading 2 bytes for checksum. State -> 'WaitingForChecksum'");
    readField(kFieldBytes, deadline, std::move(handler));
    return true;
}

// Only stores the received sum. The comparison waits for the footer, so that a NAK is sent only
// for a packet whose framing was intact.
bool TiC29BootPacketAdapter::receiveChecksum(const std::vector<char>& data, SerialDeadline deadline,
                                             PacketHandler& handler)
{
    if (data.size() != kFieldBytes)
    {
        log("Invalid checksum data received. Returning to Idle state.");
        return false;
    }
    mRxBuffer.insert(mRxBuffer.end(), data.begin(), data.end());
    mRxReceivedChecksum = littleEndian(data);
    mState = WaitingForFooter;
    log((boost::format("Checksum: 0x%1$04X. Reading 2 bytes for footer. State -> 'WaitingForFooter'") %
         mRxReceivedChecksum)
            .str());
    readField(kFieldBytes, deadline, std::move(handler));
    return true;
}

// Completes the packet, then builds the indication and chooses the answer. The indication is not
// handed out here but travels with the write, and sendAcknEnd delivers it once the answer is out.
bool TiC29BootPacketAdapter::receiveFooter(const std::vector<char>& data, PacketHandler& handler)
{
    if (!isMarker(data, kFooter))
    {
        log("Invalid footer received. Returning to Idle state.");
        return false;
    }
    mRxBuffer.insert(mRxBuffer.end(), data.begin(), data.end());
    log((boost::format("Valid footer. Calculated checksum: 0x%1$04X, Received checksum: 0x%2$04X") % mRxChecksum %
         mRxReceivedChecksum)
            .str());
    // Keeps the adapter busy while the answer byte is being sent, so no request can start in
    // between.
    mState = WaitingForAckSent;
    Packet indication;
    // NAK is the default and the unit stays null; only a matching checksum changes both.
    auto answer = static_cast<char>(kNak);
    if (mRxChecksum == mRxReceivedChecksum)
    {
        std::vector<unsigned char> payload;
        payload.reserve(mRxLength + 2u);
        // The command goes back to high byte first, as in a request: wire bytes E4 1B 01 00 02 01
        // AA AD 00 1B E4 become payload 01 02 AA.
        payload.push_back(static_cast<unsigned char>(mRxCommand >> 8));
        payload.push_back(static_cast<unsigned char>(mRxCommand & 0xFF));
        // The buffer also holds the checksum and footer by now, so the end of the data is taken
        // from mRxLength and not from the end of the buffer.
        payload.insert(payload.end(), mRxBuffer.begin() + kDataOffset, mRxBuffer.begin() + kDataOffset + mRxLength);
        indication = PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, std::move(payload), 0, 1);
        log("Packet valid, sending ACK.");
        answer = static_cast<char>(kAck);
    }
    else
    {
        log("Packet checksum error, sending NAK.");
    }
    mSerialIo->asyncWrite(std::vector<char>{answer},
                          [this, indication, handler = std::move(handler)](const boost::system::error_code& code)
                          { sendAcknEnd(code, indication, handler); });
    return true;
}

void TiC29BootPacketAdapter::sendAcknEnd(const boost::system::error_code& code, const Packet& indication,
                                         const PacketHandler& handler)
{
    // If the answer could not be sent, even a packet with a correct checksum is not delivered,
    // since the device was not told of its receipt.
    if (code)
    {
        log((boost::format("Error in sendAcknEnd: %1%") % code.message()).str());
        fail(handler, code);
        return;
    }
    log("Acknowledge sent. State -> 'Idle'");
    mState = Idle;
    // A null unit marks the packet that was answered with NAK, so the caller learns of the damage
    // as a fault.
    if (!indication)
    {
        handler(boost::asio::error::fault, Packet());
        return;
    }
    handler(boost::system::error_code(), indication);
}
