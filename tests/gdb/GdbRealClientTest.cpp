/*
 * Runs the installed gdb in batch mode against the server, with a scripted answerer in the place
 * of a target. gdb connects, writes four bytes that need escaping and reads them back. The test
 * then checks what gdb printed and the requests the consumer saw, with their order.
 */
#include "GdbScriptedAnswerer.h"
#include "GdbServerFixture.h"
#include "utils/SubprocessRunner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{
// Enough of a target for gdb to connect to: no-acknowledgement mode offered, a stop reply, zero registers and
// four bytes of memory at 0x1000; writes are accepted.
std::optional<std::string> answerLikeATarget(const std::string& request)
{
    const auto startsWith = [&](const char* prefix) { return request.rfind(prefix, 0) == 0; };
    if (startsWith("qSupported"))
        return "PacketSize=4000;QStartNoAckMode+";
    if (request == "QStartNoAckMode" || request == "D" || startsWith("X") || startsWith("M"))
        return "OK";
    if (request == "?")
        return "S05";
    if (request == "qAttached")
        return "1";
    // Sixteen registers of four bytes, each byte two hexadecimal digits, make 128 zeros.
    if (request == "g")
        return std::string(16 * 8, '0'); // the general, program-counter, flags and segment registers of i386
    unsigned int address = 0;
    unsigned int length = 0;
    // Both numbers must be read for a match: "m1000,4" gives address 0x1000 and length 4.
    if (std::sscanf(request.c_str(), "m%x,%x", &address, &length) == 2)
    {
        // The memory is fixed and ignores writes. It holds 0x2a24237d in little-endian order, the
        // value gdb is told to write, so the read agrees with the write.
        const std::string memory = "7d23242a";
        if (address < 0x1000 || length > 4 || address + length > 0x1004)
            return "E01";
        // Two digits stand for a byte: "m1002,2" takes four digits from offset 4, "242a".
        return memory.substr((address - 0x1000) * 2, length * 2);
    }
    // In the remote protocol an empty reply means that the request is not supported, so gdb does
    // without it.
    return "";
}

TEST_F(GdbServerTest, RealGdbConnectsWritesEscapedBytesAndReadsMemory)
{
    GdbScriptedAnswerer answerer(server, answerLikeATarget);
    subprocess::SubprocessRunner::Result result;
    ASSERT_TRUE(subprocess::SubprocessRunner::run(
        "/usr/bin/gdb",
        {"-nx", "-batch", "-ex", "set architecture i386", "-ex", "set remotetimeout 20", "-ex",
         "target remote 127.0.0.1:" + std::to_string(port()), "-ex", "set *(unsigned int *)0x1000 = 0x2a24237d",
         "-ex", "x/4xb 0x1000"},
        "", 120000, result, nullptr, ""));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_NE(result.stdoutText.find("0x1000:\t0x7d\t0x23\t0x24\t0x2a"), std::string::npos) << result.stdoutText;
    // The end of the connection is awaited before the requests are read, as the last check expects
    // it among them.
    ASSERT_TRUE(answerer.waitForEnds(1, std::chrono::seconds(20)));

    const auto requests = answerer.requests();
    // The index of the first request with this prefix, or the number of requests when there is
    // none.
    const auto position = [&](const std::string& prefix)
    {
        return std::find_if(requests.begin(), requests.end(),
                            [&](const std::string& request) { return request.rfind(prefix, 0) == 0; }) -
               requests.begin();
    };
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(position("qSupported:"), 0);
    EXPECT_LT(position("QStartNoAckMode"), position("?"));
    EXPECT_EQ(requests[position("QStartNoAckMode")], "QStartNoAckMode");
    // gdb escapes '}', '#', '$' and '*' in binary data; the consumer gets the bytes themselves.
    EXPECT_LT(position("X1000,4:}#$*"), position("m1000,"));
    // Shows that the read was really found, and with the check above that the write was too, since
    // a missing request would have the position requests.size().
    EXPECT_LT(position("m1000,"), static_cast<std::ptrdiff_t>(requests.size()));
    EXPECT_EQ(requests.back(), "") << "the end of the connection comes last";
}
} // namespace
