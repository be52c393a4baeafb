// The client against GNU gdbserver, a real server built elsewhere, debugging a stopped process: its packet
// size and no-acknowledgement mode, its target description read whole over several chunks, memory compared with
// /proc/<pid>/mem, and an interrupt of a running process.
#include "GdbClientFixture.h"

#include "ChildProcess.h"
#include "image/XmlParse.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/GdbReplyText.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace gdb_client_foreign_test
{
namespace
{

using namespace gdb_client_test;

const char* const kGdbserver = "/usr/bin/gdbserver";

// Built beside the test programs.
std::string debuggeePath()
{
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "gdb_client_debuggee";
}

class ForeignServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::access(kGdbserver, X_OK) != 0)
            GTEST_SKIP() << "gdbserver is not installed (scripts/setup-deps.sh installs it)";
        gdbserver = std::make_unique<ChildProcess>(std::vector<std::string>{
            kGdbserver, "127.0.0.1:" + std::to_string(reservation.port()), debuggeePath()});
        ASSERT_TRUE(gdbserver->started()) << gdbserver->startError();
        ASSERT_TRUE(eventually([&] { return loopbackPortListening(reservation.port()); }));
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(reservation.port()); }

    // What a debugger asks first: why the process stopped. gdbserver settles its current thread and
    // register description on it.
    static void askStopReason(GdbClient& client)
    {
        boost::shared_ptr<GdbInstructions> channel;
        ASSERT_TRUE(client.getInstructionsChannel(channel));
        std::string reason;
        ASSERT_TRUE(channel->sendRequestAndWaitForResponse("?", reason, 15000));
        ASSERT_EQ(reason.substr(0, 1), "T") << reason;
    }

    // The process gdbserver debugs: its only child.
    pid_t debuggee() const
    {
        const std::string pid = std::to_string(gdbserver->pid());
        std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
        pid_t child = 0;
        children >> child;
        return child;
    }

    PortReservation reservation;
    std::unique_ptr<ChildProcess> gdbserver;
};

TEST_F(ForeignServer, ItsPacketSizeIsReadAndNoAckModeAccepted)
{
    Connection connection(address());
    ASSERT_TRUE(connection.opened);
    GdbInstructions& requests = *connection.instructions;
    std::string features;
    ASSERT_TRUE(requests.sendRequestAndWaitForResponse("qSupported", features, 15000));
    const auto at = features.find("PacketSize=");
    ASSERT_NE(at, std::string::npos) << features;
    const unsigned long announced = std::stoul(features.substr(at + 11), nullptr, 16);

    ASSERT_TRUE(requests.getSupported());
    EXPECT_EQ(requests.getMaxPacketSize(), std::min<unsigned long>(announced, gdbreply::kMaxPacketSize));
    std::string reply;
    EXPECT_TRUE(requests.startNoAckMode(reply));
    EXPECT_EQ(reply, "OK");
    // Requests go on without acknowledgements either way.
    EXPECT_TRUE(requests.sendRequestAndWaitForResponse("?", reply, 15000));
    EXPECT_EQ(reply.substr(0, 1), "T") << reply;
    EXPECT_FALSE(requests.isOutOfStep());
}

TEST_F(ForeignServer, TheDescriptionIsReadWholeOverSeveralChunks)
{
    GdbClient client(address(), true, 1);
    ASSERT_TRUE(client.open());
    // gdbserver describes x86 registers in XML only to a client that says it reads them; ours asks without
    // a feature list, as a TI target's server needs none.
    boost::shared_ptr<GdbInstructions> channel;
    ASSERT_TRUE(client.getInstructionsChannel(channel));
    std::string features;
    ASSERT_TRUE(channel->sendRequestAndWaitForResponse("qSupported:xmlRegisters=i386", features, 15000));
    askStopReason(client);
    std::string description;
    ASSERT_TRUE(client.readTargetDescription(description));
    EXPECT_EQ(client.getTargetArchitecture(), "i386:x86-64");
    EXPECT_EQ(client.getTargetLauInBytes(), 1);
    EXPECT_EQ(client.getTargetElfMachine(), 0);
    // This gdbserver writes every feature into target.xml itself rather than into annexes it includes:
    // the one document spans several chunks, run-length marks included.
    EXPECT_GT(description.size(), 2u * GdbInstructions::kObjectChunk);
    const XmlDocument document(description);
    const auto* target = document.topElement("target");
    ASSERT_NE(target, nullptr);
    std::vector<std::string> names;
    for (const auto* feature = target->first_node("feature"); feature; feature = feature->next_sibling("feature"))
        names.emplace_back(feature->first_attribute("name")->value());
    EXPECT_NE(std::find(names.begin(), names.end(), "org.gnu.gdb.i386.core"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "org.gnu.gdb.i386.sse"), names.end());
    EXPECT_NE(description.find(R"(<reg name="rip" bitsize="64" type="code_ptr" regnum="16"/>)"), std::string::npos);
    client.close();
}

TEST_F(ForeignServer, MemoryOfTheStoppedProcessMatchesItsMemoryFile)
{
    GdbClient client(address(), true, 1);
    ASSERT_TRUE(client.open());
    askStopReason(client);
    const pid_t pid = debuggee();
    ASSERT_GT(pid, 0);

    // The start of the first mapping: an ELF header and program headers, zero runs included.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    unsigned long start = 0;
    maps >> std::hex >> start;
    ASSERT_NE(start, 0u);
    constexpr unsigned long kCount = 1024;
    std::vector<std::uint8_t> expected(kCount);
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mem, 0);
    ASSERT_EQ(::pread(mem, expected.data(), kCount, static_cast<off_t>(start)), static_cast<ssize_t>(kCount));
    ::close(mem);
    ASSERT_NE(std::string(expected.begin(), expected.end()).find(std::string(16, '\0')), std::string::npos);

    boost::shared_ptr<GdbInstructions> channel;
    ASSERT_TRUE(client.getInstructionsChannel(channel));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(channel->readMemory(static_cast<unsigned int>(start), kCount, bytes));
    EXPECT_EQ(bytes, expected);
    client.close();
}

TEST_F(ForeignServer, ARunningProcessStopsAtTheInterrupt)
{
    GdbClient client(address(), true, 1);
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.asyncCont());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(client.isRunning());
    EXPECT_TRUE(client.interrupt()) << client.lastError;
    EXPECT_FALSE(client.isRunning());
    client.close();
}

} // namespace
} // namespace gdb_client_foreign_test
