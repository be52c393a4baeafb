/*
 * These tests run LoaderEngine::prepareJob on CAN jobs and check what reaches the adapter. A
 * successful set-up is compared with the ordered text record that the IpcCan module keeps and
 * exports by symbol name; a refused one is judged by errorText and errorClass. The port text
 * selects the adapter, and some channel names after "ipc:", such as "unopenable" or "nobaud", make
 * one particular step fail. Each set-up gets its own engine, and the record is read after
 * prepareJob returns.
 */
#include "SetUpFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace setup_test;

namespace {

// A failed symbol lookup gives a one-entry list instead of a call through null, so the comparison
// fails with readable text. The function type must match the exported function exactly, because
// the cast is not checked.
std::vector<std::string> ipcCanRecord()
{
    using Function = std::vector<std::string> (*)();
    const auto function = reinterpret_cast<Function>(standInSymbol("IpcCan", "testIpcCanRecord"));
    return function ? function() : std::vector<std::string>{"no stand-in"};
}

bool kernelHasCanSockets()
{
    // Only the ability to create the socket matters: it is not bound to an interface and is closed
    // again at once.
    const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (probe >= 0)
        ::close(probe);
    return probe >= 0;
}

} // namespace

TEST(CanSetUp, SharedMemoryCanAdapterIsConfiguredThenOpened)
{
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jobOf("can", {"XcblLoader", "XcblLoader"}, "", kChipNote, canSettings("500000@80")),
                                  "ipc:server:bus", 0, ""))
        << engine.errorText;
    // The whole list is compared, so the order counts: the server flag and the bit timing come
    // before the bit rate, then the filter, and the open is last. The timing text "500000@80" is
    // passed on whole, while the bit rate step gets 500000.
    EXPECT_EQ(ipcCanRecord(), (std::vector<std::string>{"channel ipc_canbus", "param poll_period_ms=1",
                                                        "param is_server=", "param bit_timing=500000@80",
                                                        "baud 500000", "filter 0,2024,4294967295,std", "open"}));
    ASSERT_EQ(engine.loaders.size(), 2u);
    // Two loader notes give two loaders, and each must hold a packet adapter. The log call comes
    // last because the recording loader forwards the levels only to an adapter it already has.
    for (const auto& loader : engine.loaders)
    {
        EXPECT_NE(loaderNet("XcblLoader", loader.get()), nullptr);
        EXPECT_EQ(loaderCalls("XcblLoader", loader.get()).back(), "log 0,0,0");
    }
}

TEST(CanSetUp, ClientChannelSetsNoServerFlagAndNoTimingWithoutOne)
{
    LoaderEngine engine;
    ASSERT_TRUE(engine.prepareJob(jobOf("can", {"XcblLoader"}, "", kChipNote, canSettings()), "ipc:bus", 0, ""))
        << engine.errorText;
    // Without "server:" in the port and without a timing in the settings, both parameters are left
    // out rather than sent empty: five entries here against seven in the test above.
    EXPECT_EQ(ipcCanRecord(), (std::vector<std::string>{"channel ipc_canbus", "param poll_period_ms=1", "baud 500000",
                                                        "filter 0,2024,4294967295,std", "open"}));
}

// The receive filter takes an identifier in the frames it comes in: one that does not fit in 11 bits is
// extended with or without its flag, as the frames sent with it are.
TEST(CanSetUp, TheReceiveFilterFollowsTheFrameFormatOfTheIdentifier)
{
    // The largest 11-bit value is 2047. So 2024 fits and follows its "isext" flag, while 2048 is
    // already one too many and becomes "ext" although its flag says false.
    const struct
    {
        std::string rxid;
        std::string filter;
    } cases[] = {
        {R"({"id":2024,"isext":false})", "filter 0,2024,4294967295,std"},
        {R"({"id":2024,"isext":true})", "filter 0,2024,4294967295,ext"},
        {R"({"id":2048,"isext":false})", "filter 0,2048,4294967295,ext"},
        {R"({"id":417001744,"isext":false})", "filter 0,417001744,4294967295,ext"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rxid);
        const std::string settings =
            R"(,"settings":{"baudrate":[500000],"rxid":)" + c.rxid + R"(,"txid":{"id":2016,"isext":false}})";
        LoaderEngine engine;
        ASSERT_TRUE(engine.prepareJob(jobOf("can", {"XcblLoader"}, "", kChipNote, settings), "ipc:bus", 0, ""))
            << engine.errorText;
        const auto record = ipcCanRecord();
        // Only the filter entry differs between the cases, so it is searched for and the rest of
        // the record is left to the tests above.
        EXPECT_NE(std::find(record.begin(), record.end(), c.filter), record.end()) << ::testing::PrintToString(record);
    }
}

TEST(CanSetUp, Failures)
{
    // Two rows share this text, which shows that asking for a bit timing does not change the
    // reported reason.
    const std::string kUnmade =
        "Unable to create the CAN adapter: Unable to read the settings file /opt/tvx/plugins/libKxIpcCan.ini: the "
        "options configuration file contains an invalid line '[broken'";
    const auto can = [](const std::vector<std::string>& ids, const std::string& timing = "") {
        return jobOf("can", ids, "", kChipNote, canSettings(timing));
    };
    // In these rows class 3 goes with a port text or port option that is refused, class 1 with an
    // adapter that cannot be made or opened, and class 0 with a missing plug-in, an unsuitable
    // loader or an unsupported timing.
    const struct
    {
        std::string label;
        boost::shared_ptr<ProgData> image;
        std::string port;
        std::string options;
        std::string error;
        int errorClass;
    } cases[] = {
        {"no known prefix", can({"XcblLoader"}), "foo:bar", "", "CAN adapter not supported.", 3},
        {"no plug-in for the type", can({"XcblLoader"}), "canvec:x", "", "Unable to load selected CAN adapter.", 0},
        // A port without a prefix is a SocketCAN interface: the real plug-in opens it, or finds no CAN sockets.
        {"SocketCAN interface that is not there", can({"XcblLoader"}), "tvxabsent0", "",
         kernelHasCanSockets() ? "Channel not found." : "Unable to create socket.", 1},
        {"serial loader on CAN", can({"XblLoader"}), "ipc:bus", "", "Unsupported CAN packet adapter: RaPacket.", 0},
        {"unknown port option", can({"XcblLoader"}), "ipc:bus", R"({"port_options":{"bitrate":1,"x":2}})",
         "Unknown port option 'x'; a CAN port takes 'bitrate', 'ta' and 'sa'.", 3},
        {"timing refused without a code", can({"XcblLoader"}, "500000@80"), "ipc:nofd", "",
         "The selected CAN adapter does not support CAN FD or CAN timing options.", 0},
        {"open fails", can({"XcblLoader"}), "ipc:unopenable", "", "The CAN channel cannot be opened.", 1},
        // The reason the plug-in could not make its adapter (its settings file's own text), not the bit rate
        // that was never tried.
        {"no adapter made", can({"XcblLoader"}), "ipc:unmade", "", kUnmade, 1},
        {"no adapter made, with a timing", can({"XcblLoader"}, "500000@80"), "ipc:unmade", "", kUnmade, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        LoaderEngine engine;
        EXPECT_FALSE(engine.prepareJob(c.image, c.port, 0, c.options));
        EXPECT_EQ(engine.errorText, c.error);
        EXPECT_EQ(engine.errorClass, c.errorClass);
    }
}

TEST(CanSetUp, RefusedBitRateBlamesThePortOptionsOnlyWhenTheyGaveIt)
{
    // The rate is spliced in as a complete member with its own trailing comma, so an empty string
    // leaves valid JSON that names no bit rate.
    const auto legacyJob = [](const std::string& rate) {
        const std::string addresses = R"("target_address":"$7E0","source_address":"0x7E8x")";
        return jobImage({{kChipNote, globalNote(R"("com_if":"can",)" + rate + addresses),
                          loaderNote(R"("id":"JAVA.UDSProgramLoader")")}});
    };
    LoaderEngine fromPort;
    // The options can also follow the channel name inside the port text. The record must end at
    // "baud 250000": the set-up stops at the refused rate and goes on to neither the filter nor
    // the open.
    EXPECT_FALSE(fromPort.prepareJob(legacyJob(""), R"(ipc:nobaud:{"bitrate":250000})", 0, ""));
    EXPECT_EQ(fromPort.errorText, "Unable to configure CAN bitrate.");
    EXPECT_EQ(fromPort.errorClass, 3);
    EXPECT_EQ(ipcCanRecord().back(), "baud 250000");

    LoaderEngine fromNote;
    // The same refusal gives the same text but class 0, because here the 500000 comes from the
    // global note and not from the port.
    EXPECT_FALSE(fromNote.prepareJob(legacyJob(R"("baudrate":"500000",)"), "ipc:nobaud", 0, ""));
    EXPECT_EQ(fromNote.errorText, "Unable to configure CAN bitrate.");
    EXPECT_EQ(fromNote.errorClass, 0);
}
