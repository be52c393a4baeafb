/*
 * These tests check the helpers that turn a port text, a chip definition, a global note or an
 * options document into adapter choices, channel strings, passwords and error texts. Most are
 * tables of inputs and exact results, and no engine or adapter is created. They pin down what
 * happens at the edges: prefixes in another letter case, empty names, JSON of the wrong shape and
 * members that are missing.
 */
#include "loaders/loader/LoaderPorts.h"
#include "torvex/targets/ChipDef.h"

#include <gtest/gtest.h>

namespace {

const std::string kC29Chip =
    R"({"chip":{"architecture":{"type":"F29H85x","data_width_bytes":1},"debug_cores":[0,1]}})";

} // namespace

TEST(LoaderPorts, SerialPortTexts)
{
    // A text without a known lower-case prefix is taken whole as a serial device name, so
    // "IPC:foo" is not an IPC port. Server and client get the same channel, "ipc_serialfoo", and
    // differ only in the flag; an empty name leaves just "ipc_serial". Only the leading prefix is
    // cut, so "localhost:5000" keeps its colon.
    const struct
    {
        const char* port;
        SerialAdapter::SerialAdapterType type;
        const char* channel;
        bool ipc;
        bool server;
    } cases[] = {
        {"/dev/ttyUSB0", SerialAdapter::BoostSerial, "/dev/ttyUSB0", false, false},
        {"", SerialAdapter::BoostSerial, "", false, false},
        {"socket:localhost:5000", SerialAdapter::SocketSerial, "localhost:5000", false, false},
        {"ipc:server:foo", SerialAdapter::IpcSerial, "ipc_serialfoo", true, true},
        {"ipc:foo", SerialAdapter::IpcSerial, "ipc_serialfoo", true, false},
        {"ipc:server:", SerialAdapter::IpcSerial, "ipc_serial", true, true},
        {"IPC:foo", SerialAdapter::BoostSerial, "IPC:foo", false, false},
        {"Socket:x:1", SerialAdapter::BoostSerial, "Socket:x:1", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.port);
        const auto choice = serialPortOf(c.port);
        EXPECT_EQ(choice.type, c.type);
        EXPECT_EQ(choice.channel, c.channel);
        EXPECT_EQ(choice.ipc, c.ipc);
        EXPECT_EQ(choice.server, c.server);
    }
}

TEST(LoaderPorts, CanPortTexts)
{
    // CAN is stricter than serial: a bare name such as "can0" is a SocketCAN interface, but an
    // unknown prefix is rejected instead of being taken as part of a name. That includes
    // "CANPK:x", because letter case counts here too.
    const struct
    {
        const char* port;
        bool known;
        CanAdapter::CanAdapterType type;
        const char* channel;
        bool ipc;
        bool server;
    } cases[] = {
        {"can0", true, CanAdapter::SocketCan, "can0", false, false},
        {"canpk:PCAN_USBBUS1", true, CanAdapter::PeakCan, "PCAN_USBBUS1", false, false},
        {"canxnet:CAN1", true, CanAdapter::NiXnetCan, "CAN1", false, false},
        {"canlw:/dev/ttyACM0", true, CanAdapter::LawicelCan, "/dev/ttyACM0", false, false},
        {"cangs:0", true, CanAdapter::GsUsbCan, "0", false, false},
        {"canvec:x", true, CanAdapter::VectorCan, "x", false, false},
        {"canew:1", true, CanAdapter::EmsWCan, "1", false, false},
        {"ipc:server:bus", true, CanAdapter::IpcCan, "ipc_canbus", true, true},
        {"ipc:bus", true, CanAdapter::IpcCan, "ipc_canbus", true, false},
        {"foo:bar", false, CanAdapter::SocketCan, "", false, false},
        {"CANPK:x", false, CanAdapter::SocketCan, "", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.port);
        const auto choice = canPortOf(c.port);
        EXPECT_EQ(choice.known, c.known);
        // For an unknown port only the flag is part of the contract; the other columns of those
        // rows are fillers.
        if (!c.known)
            continue;
        EXPECT_EQ(choice.type, c.type);
        EXPECT_EQ(choice.channel, c.channel);
        EXPECT_EQ(choice.ipc, c.ipc);
        EXPECT_EQ(choice.server, c.server);
    }
}

TEST(LoaderPorts, EmulatorChannels)
{
    ChipDef c29;
    ASSERT_TRUE(c29.set("x", kC29Chip)) << c29.getLastError();
    // The probe name, the architecture type and the debug cores are combined into one JSON object
    // behind "xds:".
    EXPECT_EQ(emuChannelOf("L4100", c29), R"(xds:{"adapter":"L4100","target":"F29H85x","c29_cores":[0,1]})");
    EXPECT_EQ(emuChannelOf("CUSTOM:anything", c29), "CUSTOM:anything");
    // The custom prefix is accepted in lower case as well, and the quotes and braces after it are
    // passed on without escaping.
    EXPECT_EQ(emuChannelOf("custom:{\"a\":1}", c29), "custom:{\"a\":1}");
    // A probe name that needs escaping stays one JSON string.
    EXPECT_EQ(emuChannelOf("a\"b", c29), R"(xds:{"adapter":"a\"b","target":"F29H85x","c29_cores":[0,1]})");
    // The cores [0,1] become the comma-separated text that the target script receives as
    // "debug-cores".
    EXPECT_EQ(debugCoresOf(c29), "0,1");

    ChipDef c28;
    ASSERT_TRUE(c28.set("x", R"({"chip":{"architecture":{"type":"F28P65x","data_width_bytes":2}}})"))
        << c28.getLastError();
    // A chip without debug cores gets no "c29_cores" member at all, and its core list is an empty
    // string rather than an error.
    EXPECT_EQ(emuChannelOf("XDS110", c28), R"(xds:{"adapter":"XDS110","target":"F28P65x"})");
    EXPECT_EQ(debugCoresOf(c28), "");
}

TEST(LoaderPorts, DebugPasswordOfGlobalNote)
{
    // The password counts only as a string inside the "global" object. A number, an array in place
    // of the object, a member at the top level and text that is not JSON all give an empty result,
    // so a caller cannot tell a malformed note from one without a password.
    const struct
    {
        const char* note;
        const char* password;
    } cases[] = {
        {R"({"global":{"debug_password":"s3cret"}})", "s3cret"},
        {R"({"global":{"debug_password":7}})", ""},
        {R"({"global":[]})", ""},
        {R"({"debug_password":"x"})", ""},
        {"not json", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debugPasswordOf(c.note), c.password) << c.note;
}

TEST(LoaderPorts, PortOptions)
{
    // Off a CAN port the first option found is the one named: "x" in the first row, although
    // "bitrate" follows it. On a CAN port known names pass and the first unknown one is reported.
    // An empty object, a value that is not an object and a missing member all count as no options.
    const struct
    {
        const char* document;
        const char* comIf;
        const char* error;
    } cases[] = {
        {R"({"port_options":{"x":1,"bitrate":2}})", "serial",
         "The port option 'x' does not apply: load takes port options only on a CAN port."},
        {R"({"port_options":{"bitrate":1}})", "jtag",
         "The port option 'bitrate' does not apply: load takes port options only on a CAN port."},
        {R"({"port_options":{"bitrate":1,"ta":2,"sa":3}})", "can", ""},
        {R"({"port_options":{"bitrate":1,"x":2}})", "can",
         "Unknown port option 'x'; a CAN port takes 'bitrate', 'ta' and 'sa'."},
        {R"({"port_options":{}})", "serial", ""},
        {R"({"port_options":5})", "serial", ""},
        {R"({})", "serial", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.document);
        std::string error;
        // The result must be true exactly when the error text stays empty.
        EXPECT_EQ(checkPortOptions(c.document, c.comIf, error), std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(LoaderPorts, StartsWith)
{
    // The edges are a text equal to its prefix, which matches, a text one character shorter, which
    // does not, and an empty prefix, which matches even an empty text.
    EXPECT_TRUE(startsWith("ipc:x", "ipc:"));
    EXPECT_TRUE(startsWith("ipc:", "ipc:"));
    EXPECT_FALSE(startsWith("ipc", "ipc:"));
    EXPECT_FALSE(startsWith("IPC:x", "ipc:"));
    EXPECT_TRUE(startsWith("", ""));
}
