#pragma once

#include "emu/EmuPort.h"
#include "utils/BlockingBufferWithTimeout.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

// The byte mailboxes in target RAM through which the emulator serial channel talks to a target program.
// Words are 16 bits; each carries one byte in its low 8 bits. Nothing here reads or writes a word outside
// the mailbox the numbers describe.
namespace emu_mailbox {

constexpr std::size_t kQueueCapacity = 1024;
using SendQueue = BlockingBufferWithTimeout<char, kQueueCapacity>;
using ReceiveQueue = BlockingBufferWithTimeout<std::int16_t, kQueueCapacity>;

// Continuous protocol: the host polls while the target runs.
constexpr std::uint16_t kTargetDone = 1;
constexpr std::uint16_t kHostDone = 2;
// Stepped protocol: the target stops at a breakpoint with up to 47 bytes at R.
constexpr unsigned short kSteppedBlockWords = 48;
constexpr std::uint16_t kSteppedMaxBytes = kSteppedBlockWords - 1;

// The numbers of a "buffer" setting: a JSON array of exact unsigned 32-bit integers. False with the
// reason (no final full stop) otherwise.
bool toNumbers(const rapidjson::Value& value, std::vector<std::uint32_t>& numbers, std::string& error);
bool parseNumbers(const std::string& text, std::vector<std::uint32_t>& numbers, std::string& error);

// [A, L]: state word at A, the target's count and bytes from A + 1, the host's from A + H + 1 with
// H = L / 2 and C = H - 2 bytes each way.
struct ContinuousMailbox
{
    std::uint32_t address = 0;
    std::uint32_t half = 0;
    std::uint32_t capacity = 0;
};

// False when the numbers are not [A, L] with L at least 4 and the whole mailbox inside the address space.
bool continuousMailbox(const std::vector<std::uint32_t>& buffer, ContinuousMailbox& mailbox);
// [T, R]: false unless there are exactly two numbers.
bool isSteppedMailbox(const std::vector<std::uint32_t>& buffer);

// One continuous turn: takes the target's block when its turn is done, hands over up to C queued bytes
// and gives the turn back.
void pollContinuous(EmuPort& port, const ContinuousMailbox& mailbox, SendQueue& sendQueue, ReceiveQueue& receiveQueue);
// At a breakpoint: takes the target's block at `receiveAddress`, clears it and lets the target run on.
void pollStepped(EmuPort& port, std::uint32_t receiveAddress, ReceiveQueue& receiveQueue);
// Writes every queued byte at sendAddress + 1, then their count at sendAddress.
void sendStepped(EmuPort& port, std::uint32_t sendAddress, SendQueue& sendQueue);

} // namespace emu_mailbox
