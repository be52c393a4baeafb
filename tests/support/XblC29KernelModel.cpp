/*
 * Simulates a flasher kernel by turning one command's words into reply words and recording what it
 * did to a simulated flash. respond is the entry: it takes replies held back from the last
 * command, counts the command, lets the override decide, and otherwise calls answer, which
 * switches on the first word. One mutex guards the state and stays held through the override and
 * the RAM reader, so neither may call this model's public methods.
 */
#include "support/XblC29KernelModel.h"

#include <algorithm>

namespace emu_test {

namespace {

constexpr std::uint16_t kBadCrcStatus = 0x0005;
constexpr std::size_t kSeccfgBlockBytes = 2048;

std::uint32_t join(std::uint16_t high, std::uint16_t low)
{
    return std::uint32_t{high} << 16 | low;
}

} // namespace

// Bits go in from the top, high bit first; an empty input gives the start value 0xFFFF.
std::uint16_t crcCcittFalse(const std::vector<std::uint8_t>& bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes)
    {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

XblC29KernelModel::XblC29KernelModel(ReadRam readRam) : mReadRam(std::move(readRam)) {}

std::vector<XblC29KernelModel::Words> XblC29KernelModel::respond(const Words& command)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replies held back by a late override go out first, even when this command is empty.
    std::vector<Words> replies = std::move(mLate);
    mLate.clear();
    if (command.empty())
        return replies;
    // 0x3D commands are counted per sub-code: 0x3D with 5 has the key 0x3D0005, apart from 0x3D
    // with 4.
    const std::uint32_t key = command[0] == 0x3D && command.size() > 1 ? 0x3D0000u | command[1] : command[0];
    // The count goes up even when an override then replaces the answer, so `earlier` is 0 just for
    // the first command of a key.
    const int earlier = mSeen[key]++;
    std::optional<Override> override = mOverride ? mOverride(command, earlier) : std::nullopt;
    if (!override)
    {
        for (auto& reply : answer(command))
            replies.push_back(std::move(reply));
        return replies;
    }
    if (override->late)
    {
        // These wait for the next call of respond, which puts them before its own replies.
        mLate = override->replies;
        return replies;
    }
    for (auto& reply : override->replies)
        replies.push_back(std::move(reply));
    return replies;
}

std::vector<std::uint8_t> XblC29KernelModel::readBytes(std::uint32_t address, std::size_t count)
{
    std::vector<std::uint8_t> bytes;
    // One byte comes from each address; the high half of the unit is ignored.
    for (std::size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<std::uint8_t>(mReadRam(address + static_cast<std::uint32_t>(i))));
    return bytes;
}

std::vector<XblC29KernelModel::Words> XblC29KernelModel::answer(const Words& command)
{
    // A word the command lacks reads as 0, so short commands need no checks of their own.
    const auto word = [&](std::size_t i) -> std::uint16_t { return i < command.size() ? command[i] : 0; };
    switch (command[0])
    {
    case 0x3E:
        return {{0x7E}};
    case 0x11:
        // The device resets: no reply.
        return {};
    case 0x24:
        return {{0x64, static_cast<std::uint16_t>(mBufferAddress >> 16), static_cast<std::uint16_t>(mBufferAddress),
                 mBufferWord3}};
    case 0x26:
        return {{0x66, mLongProgramSize}};
    case 0x04:
        return {mChipId};
    case 0x20:
        return {{0x60, 0x0102}};
    case 0x21:
    {
        // The lowest bit set in the sector words, low word first.
        for (std::size_t i = 1; i < command.size(); ++i)
            for (int bit = 0; bit < 16; ++bit)
                if ((command[i] >> bit & 1) != 0)
                {
                    // One sector goes per command: for the words 0x21, 0, 0x0004 the bit is found
                    // at i = 2, bit 2, which is sector 1 * 16 + 2 = 18.
                    mErased.push_back(static_cast<std::uint16_t>((i - 1) * 16 + bit));
                    return {{0x61, 0}};
                }
        return {{0x61, 1}};
    }
    case 0x23:
    {
        std::uint32_t address = join(word(1), word(2));
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 3; i < command.size(); ++i)
        {
            // The data words carry their high byte first: 0xABCD at address 0x100 puts 0xAB at
            // 0x100 and 0xCD at 0x101.
            bytes.push_back(static_cast<std::uint8_t>(command[i] >> 8));
            bytes.push_back(static_cast<std::uint8_t>(command[i]));
        }
        for (const std::uint8_t byte : bytes)
            mFlash[address++] = byte;
        mReceived.push_back({command, bytes});
        return {{0x63, word(1), word(2), 0}};
    }
    case 0x25:
    {
        const std::vector<std::uint8_t> bytes = readBytes(mBufferAddress, word(3));
        // Recorded before the CRC check, so received() also lists buffers that were refused and
        // did not reach flash.
        mReceived.push_back({command, bytes});
        if (crcCcittFalse(bytes) != word(4))
        {
            ++mCrcErrors;
            return {{0x65, word(1), word(2), kBadCrcStatus}};
        }
        std::uint32_t address = join(word(1), word(2));
        for (const std::uint8_t byte : bytes)
            mFlash[address++] = byte;
        return {{0x65, word(1), word(2), 0}};
    }
    case 0x3D:
        switch (word(1))
        {
        case 1:
            return {{0x7D, 1, mBankModeCode, mSecurityState}};
        // Mode 2 gives 3 * (2 + 1) = 9, held as pending until sub-code 3 puts it in force.
        case 2:
            // Modes 0 to 3 as their codes.
            mPendingBankModeCode = static_cast<std::uint16_t>(3 * (word(2) + 1));
            return {{0x7D, 2}};
        case 3:
            mBankModeCode = mPendingBankModeCode;
            return {{0x7D, 3, 0}};
        case 4:
            mReceived.push_back({command, {}});
            return {mActivation};
        case 5:
            mReceived.push_back({command, readBytes(join(word(2), word(3)), word(4))});
            return {{0x7D, 5, 0, 0, 0}};
        case 6:
        case 7:
            mReceived.push_back({command, readBytes(join(word(2), word(3)), word(4))});
            return {{0x7D, word(1), 0}};
        case 9:
        {
            const std::vector<std::uint8_t> bytes = readBytes(join(word(2), word(3)), word(4));
            mReceived.push_back({command, bytes});
            for (std::size_t block = 0; block < mSeccfgBlocks.size(); ++block)
            {
                std::uint32_t address = mSeccfgBlocks[block];
                // A chunk of 3000 bytes with two blocks puts 2048 bytes in the first and 952 in
                // the second; bytes past the last listed block reach no flash.
                for (std::size_t i = block * kSeccfgBlockBytes; i < std::min(bytes.size(), (block + 1) * kSeccfgBlockBytes); ++i)
                    mFlash[address++] = bytes[i];
            }
            return {{0x7D, 9, 0}};
        }
        case 8:
            mReceived.push_back({command, {}});
            return {{0x7D, 8, 0}};
        default:
            return {{0x7F, 0x3D, 0x01}};
        }
    default:
        return {{0x7F, command[0], 0x01}};
    }
}

void XblC29KernelModel::setOverride(OverrideFunction function)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOverride = std::move(function);
}

void XblC29KernelModel::silence(std::uint16_t code, int times, int subCode)
{
    // An empty Override still counts as an override: it has no replies, and the model's own answer
    // is dropped. `earlier` counts from the model's construction, not from this call, and runs per
    // sub-code for 0x3D.
    setOverride([=](const Words& command, int earlier) -> std::optional<Override> {
        if (command[0] != code || (subCode >= 0 && (command.size() < 2 || command[1] != subCode)) || earlier >= times)
            return std::nullopt;
        return Override{};
    });
}

void XblC29KernelModel::setProgramBuffer(std::uint32_t address, std::uint16_t word3)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mBufferAddress = address;
    mBufferWord3 = word3;
}

void XblC29KernelModel::setChipId(Words reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mChipId = std::move(reply);
}

void XblC29KernelModel::setBankModeCode(std::uint16_t code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mBankModeCode = code;
    // Both are set so that sub-code 3 without a sub-code 2 before it leaves the mode as it was
    // set.
    mPendingBankModeCode = code;
}

void XblC29KernelModel::setSecurityState(std::uint16_t state)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSecurityState = state;
}

void XblC29KernelModel::setActivationReply(Words reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mActivation = std::move(reply);
}

void XblC29KernelModel::setLongProgramSize(std::uint16_t words)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLongProgramSize = words;
}

void XblC29KernelModel::setSecurityConfigurationBlocks(std::vector<std::uint32_t> addresses)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSeccfgBlocks = std::move(addresses);
}

std::map<std::uint32_t, std::uint8_t> XblC29KernelModel::flash()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFlash;
}

std::vector<std::uint16_t> XblC29KernelModel::erasedSectors()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mErased;
}

std::uint16_t XblC29KernelModel::bankModeCode()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBankModeCode;
}

std::vector<XblC29KernelModel::Received> XblC29KernelModel::received()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

int XblC29KernelModel::crcErrors()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCrcErrors;
}

} // namespace emu_test
