// The SocketCAN adapter's readers of outside bytes: a received frame of any size and flags (fromCanFrame,
// then written back with toCanFrame) and its settings file. Byte 0: bit 0 the rest is a settings file;
// else the rest is the frame's bytes, its size the size the kernel reported (at most 80).
#include "kxcan/can/socket_can/SocketCanAdapter_p.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

namespace {

void readFrame(const uint8_t* data, size_t size)
{
    if (size > 80)
        return;
    canfd_frame frame{};
    std::memcpy(&frame, data, std::min(size, sizeof frame));
    boost::shared_ptr<CanMessage> message;
    if (!SocketCanAdapter_p::fromCanFrame(frame, size, message))
        return;
    if (message->mLength > CANFD_MAX_DLEN || (size == CAN_MTU && message->mLength > CAN_MAX_DLEN))
        std::abort();
    canfd_frame back{};
    std::size_t backSize = 0;
    SocketCanAdapter_p::toCanFrame(*message, size == CANFD_MTU, back, backSize);
    if (back.len != message->mLength || std::memcmp(back.data, frame.data, back.len) != 0)
        std::abort();
}

void readSettings(const uint8_t* data, size_t size)
{
    char path[] = "/tmp/socket-can-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return;
    const bool written = size == 0 || write(fd, data, size) == ssize_t(size);
    close(fd);
    if (written)
    {
        try
        {
            // Construction applies the file's lines; nothing opens, so "log_file" creates no file.
            SocketCanAdapter_p adapter("vcan0", 500000, systemSocketCan(), path);
            std::string text;
            adapter.getErrorDescription(adapter.getErrorCode(), text, nullptr);
        }
        catch (const std::exception& refusal)
        {
            // The plug-in's export hands the text on to the host.
            if (std::strlen(refusal.what()) == 0)
                std::abort();
        }
    }
    unlink(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    if (data[0] & 1)
        readSettings(data + 1, size - 1);
    else
        readFrame(data + 1, size - 1);
    return 0;
}
