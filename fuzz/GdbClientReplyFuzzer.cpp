// The GDB client's reply decoder and reply checks over any bytes. Whatever comes in, the decoded reply stays
// within its limit, console text within its own, and the checks of memory, register, packet-size and
// object replies never read past their input nor let an object pass its bound.
#include "tvx-gdb/GdbClientFrame.h"
#include "tvx-gdb/GdbReplyText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace
{
void checkReply(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

// Byte 0 chooses the limits (a small one makes the bound reachable), the rest is a raw reply payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t limit = 1 + data[0] * 64;
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<unsigned char> decoded;
    unsigned int sum = 0;
    const bool fits = gdbframe::decodeReplyPayload(raw, decoded, sum, limit);
    checkReply(decoded.size() <= limit && sum <= 0xFF);
    if (fits)
    {
        // Without marks the decoder hands the bytes over as they are.
        if (raw.find_first_of("}*") == std::string_view::npos)
            checkReply(std::string(decoded.begin(), decoded.end()) == raw);
    }
    const std::string reply(decoded.begin(), decoded.end());

    std::string console;
    gdbframe::appendBounded(console, gdbframe::consoleBytes(reply), limit);
    checkReply(console.size() <= limit && gdbframe::consoleBytes(reply).size() == reply.size() / 2);

    std::vector<std::uint8_t> bytes;
    if (gdbreply::memoryReply(reply, reply.size() / 2, bytes))
        checkReply(bytes.size() * 2 == reply.size());
    if (gdbreply::registerReply(reply, bytes))
        checkReply(bytes.size() * 2 == reply.size() && !reply.empty());
    const unsigned int packetSize = gdbreply::packetSizeFrom(reply, 1008);
    checkReply(packetSize >= 1 && packetSize <= gdbreply::kMaxPacketSize);

    std::string object;
    for (int chunk = 0; chunk < 4; ++chunk)
    {
        const auto taken = gdbreply::takeObjectChunk(reply, object, limit);
        checkReply(object.size() <= limit);
        if (taken != gdbreply::ObjectChunk::Next)
            break;
    }
    return 0;
}
