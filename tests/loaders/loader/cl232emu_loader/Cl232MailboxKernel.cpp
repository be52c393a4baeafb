/*
 * Simulates the kernel at the level of single probe calls. A nonzero count written to the target
 * mailbox runs the bytes through the packet decoder, turns a complete frame into 16-bit words and
 * answers it by command code. Replies are framed into one outgoing byte queue, which is handed out
 * piece by piece through the host mailbox. The four probe calls and the result getters take
 * mMutex, and the private helpers that run during a probe call rely on it being held already.
 */
#include "Cl232MailboxKernel.h"

#include "image/Crc16.h"

#include <algorithm>

namespace cl232emu_stack
{

namespace
{

// One count word and 47 words with a byte each, which is why a reply piece is limited to 47 bytes.
constexpr unsigned kBlockWords = 48;
constexpr unsigned kReplyBytes = 47;

std::unique_ptr<RaPacketCodec> newDecoder()
{
    return std::make_unique<RaPacketCodec>(false, RaPacketCodec::LogFunction());
}

} // namespace

// Counts the call before the caller takes mMutex. Behind the lock calls would run one after
// another and an overlap could never be seen.
Cl232MailboxKernel::Call::Call(Cl232MailboxKernel& k) : kernel(k)
{
    if (kernel.mCalls.fetch_add(1) != 0)
        ++kernel.mOverlaps;
}

Cl232MailboxKernel::Call::~Call()
{
    kernel.mCalls.fetch_sub(1);
}

// An address exists if it has an entry in mMemory, so the zeros written here also define the
// memory map. With bufferWords 0 no buffer address exists.
Cl232MailboxKernel::Cl232MailboxKernel(std::uint32_t toTarget, std::uint32_t toHost, std::uint32_t buffer,
                                       std::uint16_t bufferWords)
    : mToTarget(toTarget), mToHost(toHost), mBuffer(buffer), mBufferWords(bufferWords), mDecoder(newDecoder())
{
    for (std::uint32_t i = 0; i < kBlockWords; ++i)
    {
        mMemory[toTarget + i] = 0;
        mMemory[toHost + i] = 0;
    }
    for (std::uint32_t i = 0; i < bufferWords; ++i)
        mMemory[buffer + i] = 0;
}

bool Cl232MailboxKernel::inside(std::uint32_t address, unsigned short count) const
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (mMemory.find(address + i) == mMemory.end())
            return false;
    return true;
}

// Letting the CPU run brings up the next reply piece. Clearing the host mailbox alone does not.
bool Cl232MailboxKernel::run()
{
    Call call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    offerReply();
    return true;
}

int Cl232MailboxKernel::getState()
{
    Call call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    return mMemory[mToHost] != 0 ? EmuPort::StateBreakpoint : EmuPort::StateRunning;
}

// The range is checked before indexing, because operator[] on the map would create a missing
// address and so make it exist from then on.
bool Cl232MailboxKernel::readMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    Call call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!inside(address, count))
    {
        ++mViolations;
        return false;
    }
    for (unsigned short i = 0; i < count; ++i)
        buffer[i] = mMemory[address + i];
    return true;
}

// A single nonzero word written to the mailbox's first address acts as the trigger. A longer write
// that starts there just stores its data.
bool Cl232MailboxKernel::writeMemory(unsigned int address, unsigned short* buffer, unsigned short count)
{
    Call call(*this);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!inside(address, count))
    {
        ++mViolations;
        return false;
    }
    for (unsigned short i = 0; i < count; ++i)
        mMemory[address + i] = buffer[i];
    // The count comes last: the bytes before it are complete.
    if (address == mToTarget && count == 1 && buffer[0] != 0)
        take(buffer[0]);
    return true;
}

void Cl232MailboxKernel::take(std::uint16_t count)
{
    // Limits the count to the bytes the mailbox can hold.
    const unsigned bytes = std::min<unsigned>(count, kBlockWords - 1);
    for (unsigned i = 1; i <= bytes; ++i)
    {
        boost::shared_ptr<PacketDataUnit> unit;
        unsigned short rawRemaining = 0;
        int errors = 0;
        if (!mDecoder->decode(static_cast<unsigned char>(mMemory[mToTarget + i]), unit, rawRemaining, errors))
            continue;
        // The next frame starts with a fresh decoder, so nothing of this one is carried over. A
        // frame split over several mailbox writes keeps its decoder until it is complete.
        mDecoder = newDecoder();
        Words request;
        // Words arrive high byte first, so 0x00 0xD0 becomes 0x00D0. An odd last byte is dropped.
        for (std::size_t b = 0; b + 1 < unit->mData.size(); b += 2)
            request.push_back(static_cast<std::uint16_t>(unit->mData[b] << 8 | unit->mData[b + 1]));
        if (!request.empty())
            queueReply(answer(request));
    }
    // A zero count marks the mailbox as free for the next write.
    mMemory[mToTarget] = 0;
    offerReply();
}

// Records the code before looking at it, so unanswered pings and unknown commands appear in
// codes() too. An empty result means no reply is sent.
Cl232MailboxKernel::Words Cl232MailboxKernel::answer(const Words& request)
{
    const std::uint16_t code = request[0];
    mCodes.push_back(code);
    const auto word = [&](std::size_t i) -> std::uint16_t { return i < request.size() ? request[i] : 0; };
    switch (code)
    {
    case 0xD0:
        // A first reply that comes late (a slow start) answers the ping sent again; a second reply would be
        // taken as the next command's.
        return mPinged++ == 0 ? Words{0xD0} : Words{};
    // The address goes out high word first: 0x3F8000 becomes 0x003F, 0x8000.
    case 0xDA:
        return {0xDA, static_cast<std::uint16_t>(mBuffer >> 16), static_cast<std::uint16_t>(mBuffer), mBufferWords};
    case 0xD6:
        return {0xD6, 0x00AB, 3};
    case 0xD4:
        // Code and a 16-byte key.
        return {0xD4, static_cast<std::uint16_t>(request.size() == 9 ? 0 : 1)};
    case 0xD7:
        return {0xD7, 0x021F};
    case 0xD1:
        mErased.push_back(word(1));
        return {0xD1, 0};
    // Carries one address word, so it reaches the first 64K words; 0xD5 and 0xDB carry two, high
    // word first.
    case 0xD2:
        program(word(1), request.begin() + 2, request.end());
        return {0xD2, word(1), 0};
    case 0xD5:
        program(std::uint32_t{word(1)} << 16 | word(2), request.begin() + 3, request.end());
        return {0xD5, word(1), word(2), 0};
    case 0xDB:
    {
        // A count beyond the buffer gives status 2 before any buffer word is touched, as reading
        // past it would add addresses to the memory map. A CRC mismatch gives status 1, and in
        // both cases nothing is programmed.
        const std::uint16_t count = word(3);
        if (count > mBufferWords)
            return {0xDB, word(1), word(2), 2};
        Words data;
        unsigned short crc = 0;
        Crc16::init(crc);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            data.push_back(mMemory[mBuffer + i]);
            Crc16::update(static_cast<unsigned short>(data.back()), crc);
        }
        if (crc != word(4))
            return {0xDB, word(1), word(2), 1};
        program(std::uint32_t{word(1)} << 16 | word(2), data.begin(), data.end());
        return {0xDB, word(1), word(2), 0};
    }
    default:
        return {};
    }
}

// A word programmed twice keeps the later value; no earlier erase is required.
void Cl232MailboxKernel::program(std::uint32_t address, Words::const_iterator first, Words::const_iterator last)
{
    for (; first != last; ++first)
        mFlash[address++] = *first;
}

// Appends to whatever the host has not fetched yet, so replies keep the order of their requests.
void Cl232MailboxKernel::queueReply(const Words& reply)
{
    if (reply.empty())
        return;
    std::vector<unsigned char> bytes;
    for (const auto word : reply)
    {
        bytes.push_back(static_cast<unsigned char>(word >> 8));
        bytes.push_back(static_cast<unsigned char>(word));
    }
    std::vector<char> frame;
    RaPacketCodec::encode(PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, bytes, 1, 0), 0, frame);
    mOutgoing.insert(mOutgoing.end(), frame.begin(), frame.end());
}

void Cl232MailboxKernel::offerReply()
{
    // The CPU stops at its breakpoint with the next piece, once the host took the one before.
    if (mMemory[mToHost] != 0 || mOutgoing.empty())
        return;
    // A 60-byte frame goes out as 47 bytes and then 13. A piece may also hold the end of one frame
    // and the start of the next.
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(mOutgoing.size(), kReplyBytes));
    for (std::uint16_t i = 0; i < count; ++i)
    {
        mMemory[mToHost + 1 + i] = mOutgoing.front();
        mOutgoing.pop_front();
    }
    mMemory[mToHost] = count;
}

std::map<std::uint32_t, std::uint16_t> Cl232MailboxKernel::flash()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFlash;
}

std::vector<std::uint16_t> Cl232MailboxKernel::codes()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCodes;
}

std::vector<std::uint16_t> Cl232MailboxKernel::erased()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mErased;
}

// Overlaps are added from their own atomic counter because Call counts them outside the lock.
int Cl232MailboxKernel::violations()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mViolations + mOverlaps.load();
}

} // namespace cl232emu_stack
