#pragma once

#include "comm/ra_packet/RaPacketCodec.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace emu_test {

// A flasher kernel's end of an RA-framed link: the host's bytes come in one at a time; each complete frame
// is a command of 16-bit words (high byte first), answered by the script's replies, framed the same way and
// queued for the host. Thread-safe: the link's thread takes bytes, the test reads the commands.
class RaKernelLink
{
public:
    using Words = std::vector<std::uint16_t>;
    // The replies to one command's words; none leaves the command unanswered.
    using Script = std::function<std::vector<Words>(const Words& command)>;

    // The script answers a ping with 0x7E and nothing else.
    RaKernelLink();

    void setScript(Script script);
    // Takes one byte from the host; the replies of a command it completes go to `outgoing`.
    void take(unsigned char byte, std::deque<unsigned char>& outgoing);
    // The commands received, in order.
    std::vector<Words> commands();

private:
    std::unique_ptr<RaPacketCodec> mDecoder;
    std::mutex mMutex;
    Script mScript;
    std::vector<Words> mCommands;
};

} // namespace emu_test
