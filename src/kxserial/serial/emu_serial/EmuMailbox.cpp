/*
 * Moves bytes between the host's queues and a mailbox in target memory, under either of two
 * protocols. The mailbox numbers are first parsed from JSON, then checked for shape and range, and
 * only then used as addresses by the poll and send functions. Received words enter the queue as
 * sign-extended bytes, while bytes to send become words with a zero high half. In both directions
 * the word that signals the other side is written last, after the data it announces.
 */
#include "kxserial/serial/emu_serial/EmuMailbox.h"

#include "image/JsonParse.h"

#include <rapidjson/error/en.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace emu_mailbox {

namespace {

constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
constexpr std::uint32_t kMaxWordsPerCall = std::numeric_limits<unsigned short>::max();

// Drops the high byte and sign-extends the low one: 0x0041 gives 65, 0x1280 gives -128.
std::int16_t widen(std::uint16_t word)
{
    return static_cast<std::int16_t>(static_cast<std::int8_t>(word & 0xFF));
}

// Whole numbers written as reals also count: 4096.0 and 1e3 pass, 1.5 and -1 do not.
bool toNumber(const rapidjson::Value& value, std::uint32_t& number)
{
    if (value.IsUint())
    {
        number = value.GetUint();
        return true;
    }
    if (!value.IsDouble())
        return false;
    const double real = value.GetDouble();
    // The range is checked before the cast, which would be undefined for a value that does not
    // fit. The negated form also turns away NaN.
    if (!(real >= 0.0 && real <= 4294967295.0) || std::floor(real) != real)
        return false;
    number = static_cast<std::uint32_t>(real);
    return true;
}

void pushBytes(const std::vector<std::uint16_t>& words, std::size_t first, std::size_t count, ReceiveQueue& queue)
{
    // A byte the full queue cannot take is dropped; the target's turn is acknowledged all the same.
    for (std::size_t i = first; i < first + count; ++i)
        (void)queue.push(widen(words[i]), 0);
}

} // namespace

bool toNumbers(const rapidjson::Value& value, std::vector<std::uint32_t>& numbers, std::string& error)
{
    if (!value.IsArray())
    {
        error = "the buffer is not an array of numbers";
        return false;
    }
    // Collected apart, so that a bad entry leaves the caller's numbers as they were.
    std::vector<std::uint32_t> result;
    result.reserve(value.Size());
    for (const auto& element : value.GetArray())
    {
        std::uint32_t number = 0;
        if (!toNumber(element, number))
        {
            error = "a buffer entry is not an unsigned 32-bit integer";
            return false;
        }
        result.push_back(number);
    }
    numbers = std::move(result);
    return true;
}

bool parseNumbers(const std::string& text, std::vector<std::uint32_t>& numbers, std::string& error)
{
    rapidjson::Document document;
    if (!parseJson(document, text))
    {
        error = document.HasParseError() ? rapidjson::GetParseError_En(document.GetParseError())
                                         : "the text nests too deeply";
        return false;
    }
    return toNumbers(document, numbers, error);
}

bool continuousMailbox(const std::vector<std::uint32_t>& buffer, ContinuousMailbox& mailbox)
{
    // The sum is taken in 64 bits; in 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass. L of
    // at least 4 keeps H - 2 from going below zero.
    if (buffer.size() != 2 || buffer[1] < 4 || std::uint64_t{buffer[0]} + buffer[1] > kAddressSpace)
        return false;
    mailbox.address = buffer[0];
    // With L = 64, H is 32 and C is 30: the target's bytes fill A + 2 to A + 31, the host's count
    // is at A + 33 and its bytes fill A + 34 to A + 63. An odd L leaves its last word unused.
    mailbox.half = buffer[1] / 2;
    mailbox.capacity = mailbox.half - 2;
    return true;
}

bool isSteppedMailbox(const std::vector<std::uint32_t>& buffer)
{
    return buffer.size() == 2;
}

void pollContinuous(EmuPort& port, const ContinuousMailbox& mailbox, SendQueue& sendQueue, ReceiveQueue& receiveQueue)
{
    std::uint16_t header[2] = {0, 0};
    // Until the state word says the target is done, the mailbox belongs to the target and the
    // queued bytes stay where they are.
    if (!port.readMemory(mailbox.address, header, 2) || header[0] != kTargetDone)
        return;

    if (header[1] != 0)
    {
        // The count comes from the target, so it is cut to the capacity; a larger one would read
        // into the host's half.
        const auto count = static_cast<unsigned short>(std::min<std::uint32_t>(header[1], mailbox.capacity));
        std::vector<std::uint16_t> words(count);
        // A failed read loses this turn's bytes; the turn is still taken and given back below.
        if (count > 0 && port.readMemory(mailbox.address + 2, words.data(), count))
            pushBytes(words, 0, count, receiveQueue);
    }

    // One word of the call is needed for the count, which leaves at most 65534 for bytes.
    const std::uint32_t room = std::min(mailbox.capacity, kMaxWordsPerCall - 1);
    // Slot 0 is kept for the count, so count and bytes go out in one write.
    std::vector<std::uint16_t> block(1, 0);
    char byte = 0;
    while (block.size() - 1 < room && sendQueue.pop(byte, 0))
        block.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(byte)));
    if (block.size() > 1)
    {
        block[0] = static_cast<std::uint16_t>(block.size() - 1);
        (void)port.writeMemory(mailbox.address + mailbox.half + 1, block.data(),
                               static_cast<unsigned short>(block.size()));
    }

    // Given back last: once the target sees this state it may read the host's block.
    std::uint16_t state = kHostDone;
    (void)port.writeMemory(mailbox.address, &state, 1);
}

void pollStepped(EmuPort& port, std::uint32_t receiveAddress, ReceiveQueue& receiveQueue)
{
    // The highest address accepted is 0xFFFFFFD0, whose 48 words end exactly at the top of the
    // address space.
    if (std::uint64_t{receiveAddress} + kSteppedBlockWords > kAddressSpace)
        return;
    // The block is touched only while the target is stopped, so it cannot change between the read
    // and the clearing.
    if (port.getState() != EmuPort::StateBreakpoint)
        return;
    std::vector<std::uint16_t> words(kSteppedBlockWords, 0);
    if (port.readMemory(receiveAddress, words.data(), kSteppedBlockWords) && words[0] != 0)
    {
        // Nothing past the 48 fetched words: a larger count takes 47 bytes.
        pushBytes(words, 1, std::min(words[0], kSteppedMaxBytes), receiveQueue);
        // A zero count marks the block as taken; otherwise the next stop would deliver the same
        // bytes again.
        std::uint16_t empty = 0;
        (void)port.writeMemory(receiveAddress, &empty, 1);
    }
    (void)port.run();
}

void sendStepped(EmuPort& port, std::uint32_t sendAddress, SendQueue& sendQueue)
{
    // The count word and the bytes behind it must stay inside the address space and one probe call.
    const std::uint64_t room =
        std::min<std::uint64_t>(kMaxWordsPerCall, kAddressSpace - 1 - std::uint64_t{sendAddress});
    // An address of 0xFFFFFFFF has no word behind it for data, so room is 0 and the queue is left
    // alone; 0xFFFFFFFE has room for one byte.
    if (room == 0 || sendQueue.size() == 0)
        return;
    std::vector<std::uint16_t> bytes;
    char byte = 0;
    while (bytes.size() < room && sendQueue.pop(byte, 0))
        bytes.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(byte)));
    if (bytes.empty())
        return;
    // Bytes first, count last: the target sees a count only once its bytes are in place.
    if (port.writeMemory(sendAddress + 1, bytes.data(), static_cast<unsigned short>(bytes.size())))
    {
        // The count fits 16 bits because room is never above 65535.
        auto count = static_cast<std::uint16_t>(bytes.size());
        (void)port.writeMemory(sendAddress, &count, 1);
    }
}

} // namespace emu_mailbox
