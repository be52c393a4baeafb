#pragma once

#include "kxserial/serial/ipc_serial/IpcSerialAdapterSharedMemory.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The block rules of one mailbox. The flag is the only synchronisation with the peer: the writer fills
// length and data before raising it, the reader copies them before lowering it.
namespace ipc_mailbox {

using Mailbox = IpcSerialAdapterSharedMemory::Mailbox;

enum class Peek
{
    Empty,     // nothing for the reader
    Block,     // `block` holds a copy of the waiting bytes; the mailbox stays full until release()
    BadLength, // the peer wrote a length outside 1..512; nothing was copied
};

// Reads the length once, so a peer changing it meanwhile cannot make the copy leave the data area.
Peek peek(const Mailbox& mailbox, std::vector<char>& block, std::uint64_t& length);
// Hands the mailbox back to the writer.
void release(Mailbox& mailbox);
// Whether the writer may fill it.
bool isFree(const Mailbox& mailbox);
// Writes one block of 1 to 512 bytes and raises the flag.
void fill(Mailbox& mailbox, const char* data, std::size_t count);

} // namespace ipc_mailbox
