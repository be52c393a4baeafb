/*
 * Passes one block at a time through a shared mailbox whose full flag says which side may use it:
 * the reader peeks and then releases, the writer checks isFree and then fills.
 */
#include "kxserial/serial/ipc_serial/IpcMailbox.h"

#include <cstring>

namespace ipc_mailbox {

Peek peek(const Mailbox& mailbox, std::vector<char>& block, std::uint64_t& length)
{
    block.clear();
    if (mailbox.full.load() == 0)
        return Peek::Empty;
    // One volatile read: the compiler may not fetch it again after the check.
    length = *static_cast<const volatile std::uint64_t*>(&mailbox.length);
    if (length == 0 || length > IpcSerialAdapterSharedMemory::kBlockSize)
        return Peek::BadLength;
    block.assign(mailbox.data, mailbox.data + length);
    return Peek::Block;
}

void release(Mailbox& mailbox)
{
    mailbox.full.exchange(0);
}

bool isFree(const Mailbox& mailbox)
{
    return mailbox.full.load() == 0;
}

void fill(Mailbox& mailbox, const char* data, std::size_t count)
{
    // The count is not checked here; the caller must keep it within the block size.
    std::memcpy(mailbox.data, data, count);
    mailbox.length = count;
    mailbox.full.exchange(1);
}

} // namespace ipc_mailbox
