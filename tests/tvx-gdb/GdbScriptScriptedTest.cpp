// The scripting host against the scripted server: refusals that end a script as a target error, memory
// requests as they go out, partial writes, flash requests, ELF files written for the target's unit and
// machine (checked with readelf), and interrupts, each in a child process since the stop request latches.
#include "GdbFakeServer.h"
#include "GdbScriptTestSupport.h"

#include "tvx-gdb/GdbClient.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace gdb_script_scripted_cases
{
namespace
{

using namespace gdb_script_support;
using namespace std::chrono_literals;

// Builds the target description the fake server hands out: a single 32-bit register, PC, under the
// given architecture name. The name is the only part that varies, and the ELF test relies on it to
// get a different machine per target.
std::string description(const std::string& architecture)
{
    return R"(<?xml version="1.0"?><target><architecture>)" + architecture +
           R"(</architecture><feature name="core"><reg name="PC" regnum="0" bitsize="32"/></feature></target>)";
}

// A server that refuses reads, accepts writes but those at `refusedWrite`, and answers no continue.
class ScriptedTarget
{
public:
    // The handler is installed before the client opens, because open() already sends requests that
    // need its answers. It keeps `this`, so the object has to stay where it was built, and its own
    // copy of `architecture`, since the parameter is gone once the constructor returns.
    explicit ScriptedTarget(const std::string& architecture = "tms320c29xx", int lau = 1)
    {
        server.setScript(
            [this, architecture](const std::string& payload) -> std::vector<std::string>
            {
                // 3f0 is hexadecimal, 1008 characters a packet. A write in pieces of 488 bytes
                // takes 976 hex digits plus the 19 characters of "M000002e8,000001e8:", 995 in
                // all, and so fits. The partial-write test counts on that piece size.
                if (payload == "qSupported")
                    return {gdbReplyFrame("PacketSize=3f0;qXfer:features:read+;QStartNoAckMode+")};
                // The leading "l" marks the last part of the document, so the client gets it whole
                // in one reply, whatever offset and length it asked for.
                if (payload.rfind("qXfer:features:read:target.xml:", 0) == 0)
                    return {gdbReplyFrame("l" + description(architecture))};
                // Reads are refused at any address and length, so even a 16 MiB read ends at its
                // first request. An empty payload is harmless here, as index 0 of an empty string
                // yields the terminator.
                if (payload[0] == 'm')
                    return {gdbReplyFrame("E01")};
                {
                    // The lock covers `refusedWrite`, which a test may set while the server is
                    // already answering.
                    std::lock_guard<std::mutex> lock(mutex);
                    // The comparison is on text, so `refusedWrite` must be spelled as the client
                    // sends an address: eight lower-case hex digits such as 000002e8. The initial
                    // "none" matches no address, and then every write falls through to the OK
                    // below.
                    if (payload.rfind("M" + refusedWrite + ",", 0) == 0)
                        return {gdbReplyFrame("E01")};
                }
                // Monitor commands travel hex-encoded inside qRcmd. An empty `statusReply` plays a
                // server that does not know the command; otherwise the text goes out as console
                // output, followed by the OK that ends the command.
                if (payload == "qRcmd," + hexOf("status-json"))
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (statusReply.empty())
                        return {gdbReplyFrame("E01")};
                    return {gdbConsoleFrame(statusReply), gdbReplyFrame("OK")};
                }
                // Read watchpoints are unknown to this server; write watchpoints cannot be cleared.
                if (payload.rfind("Z3,", 0) == 0)
                    return {gdbReplyFrame("")};
                // Only the clearing is refused. Setting a write watchpoint sends Z2, which reaches
                // the OK at the end, so a script gets past the set and fails on the clear.
                if (payload.rfind("z2,", 0) == 0)
                    return {gdbReplyFrame("E01")};
                // No frame at all leaves the continue outstanding, as on a target that keeps
                // running, until the interrupt byte below is answered.
                if (payload == "c")
                    return {};
                // The interrupt is a bare byte 3; S02 is the stop reply for signal 2, SIGINT.
                if (payload == "\x03")
                    return {gdbReplyFrame("S02")};
                // Everything not singled out above succeeds, including memory writes, flash
                // requests and setting write watchpoints.
                return {gdbReplyFrame("OK")};
            });
        client = std::make_shared<GdbClient>(server.address(), true, lau);
        // Fatal gtest assertions cannot be used in a constructor, so the result is kept and each
        // test checks it first.
        opened = client->open();
    }

    // The client is shared, so dropping this pointer alone would not end the session if something
    // else still held it. Closing here also comes before the members, and with them the server,
    // are destroyed.
    ~ScriptedTarget() { client->close(); }

    // The requests since the last call, without the session's own.
    std::vector<std::string> newRequests()
    {
        // `seen` counts the requests already handed out, so each call returns only the tail behind
        // it. The first call would include the handshake of open(); tests that compare requests
        // therefore call once beforehand and drop the result.
        const auto all = server.requests();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    // Two lower-case digits per byte, the form in which a monitor command arrives: "st" becomes
    // "7374".
    static std::string hexOf(const std::string& text)
    {
        std::string hex;
        char digits[3];
        // Bytes are taken as unsigned char because a negative plain char would be widened with its
        // sign and print as eight digits, of which the three-character buffer keeps the wrong two.
        for (const unsigned char c : text)
        {
            std::snprintf(digits, sizeof digits, "%02x", c);
            hex += digits;
        }
        return hex;
    }

    // May be called between runs on a live server; an empty string makes the server refuse the
    // status command again.
    void setStatusReply(const std::string& reply)
    {
        std::lock_guard<std::mutex> lock(mutex);
        statusReply = reply;
    }

    // Guards `statusReply` and `refusedWrite`, the two values the handler reads and tests change.
    // All three are declared ahead of `server`, so they are destroyed after it and stay valid for
    // the handler as long as the server exists.
    std::mutex mutex;
    std::string statusReply;
    std::string refusedWrite = "none";
    GdbFakeServer server;
    std::shared_ptr<GdbClient> client;
    bool opened = false;
    // Used by newRequests() alone, on the test's side, and so not under the mutex.
    std::size_t seen = 0;
};

// Status 1 stands for a refusal by the target, status 2 for a fault of the script. One host serves
// all the cases, so a refusal flag left by one run must not colour the next.
TEST(GdbScriptScripted, RefusalsEndTheScriptAsTargetErrors)
{
    ScriptedTarget target;
    ASSERT_TRUE(target.opened);
    auto host = makeHost();
    const struct
    {
        std::string source;
        int status;
        std::string message;
    } cases[] = {
        {"\ngdb.read_memory(0x100, 2)", 1, "script:2: Cannot access memory at address 0x00000100"},
        // Exactly 16 MiB passes the check and reaches the target.
        {"gdb.read_memory(0, 4194304, 4)", 1, "script:1: Cannot access memory at address 0x00000000"},
        {"gdb.read_memory(0, 16777216, 1)", 1, "script:1: Cannot access memory at address 0x00000000"},
        // The flag stays once set, until a target function starts again.
        {"pcall(gdb.read_memory, 0x100, 2)\nerror('later')", 1, "script:2: later"},
        {"pcall(gdb.read_memory, 0x100, 2)\ngdb.symbols()", 2,
         "script:2: No symbol file is loaded; pass --elf <file> to tvx-gdb."},
        {"pcall(gdb.read_memory, 0x100, 2)\ngdb.write_memory(0x100, {1})\nerror('x')", 2, "script:3: x"},
    };
    for (const auto& each : cases)
    {
        const Outcome outcome = run(*host, each.source, target.client);
        EXPECT_EQ(outcome.status, each.status) << each.source;
        EXPECT_EQ(outcome.message, each.message) << each.source;
    }
    // The host holds the client only for the length of a run, failed runs included.
    EXPECT_EQ(host->client, nullptr);
}

TEST(GdbScriptScripted, WatchpointRefusalsNameTheKind)
{
    ScriptedTarget target;
    ASSERT_TRUE(target.opened);
    auto host = makeHost();
    const struct
    {
        std::string source;
        std::string message;
    } cases[] = {
        {"gdb.set_watchpoint(0x100, 4, 'read')", "script:1: The target offers no read watchpoints."},
        {"gdb.set_watchpoint(0x100, 4)\ngdb.clear_watchpoint(0x100, 4)",
         "script:2: Cannot clear the write watchpoint at 0x00000100."},
    };
    for (const auto& each : cases)
    {
        const Outcome outcome = run(*host, each.source, target.client);
        EXPECT_EQ(outcome.status, 1) << each.source;
        EXPECT_EQ(outcome.message, each.message) << each.source;
    }
}

TEST(GdbScriptScripted, TheStatusDocumentBecomesATable)
{
    ScriptedTarget target;
    ASSERT_TRUE(target.opened);
    auto host = makeHost();
    // The document has six keys, one of them null. A null member disappears from the Lua table,
    // which leaves five keys, while a null inside the list leaves a hole, so the 3 keeps its
    // index.
    target.setStatusReply(R"({"report":"tvx-gdb-status","state":"running","gone":null,"list":[1,null,3],)"
                          R"("big":18446744073709551615,"ratio":0.5})");
    const Outcome outcome = run(*host,
                                "local s = gdb.status()\n"
                                "local keys = 0 for _ in pairs(s) do keys = keys + 1 end\n"
                                "gdb.emit({keys, s.state, s.gone == nil, s.list[1], s.list[2] == nil, s.list[3],\n"
                                "          s.big, s.ratio, s.pc == nil})",
                                target.client);
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    // 18446744073709551615 is 2^64 - 1, which wraps to -1 in Lua's signed 64-bit integer. The 0.5
    // stays a float and serializes as 5E-1. No symbols are loaded, so the host adds no `pc`.
    EXPECT_EQ(emitted(*host), R"([5,"running",true,1,true,3,-1,5E-1,true])");

    // A reply that cannot be parsed gives status 2, while the server's refusal, brought about
    // below with an empty reply, gives status 1.
    target.setStatusReply("no json here");
    EXPECT_EQ(run(*host, "gdb.status()", target.client).message, "script:1: The status reply is not valid JSON.");
    EXPECT_EQ(run(*host, "gdb.status()", target.client).status, 2);
    target.setStatusReply("");
    const Outcome refused = run(*host, "gdb.status()", target.client);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.message, "script:1: The GDB server does not report a machine-readable status.");
}

TEST(GdbScriptScripted, ValuesGoOutInTheTargetsOrder)
{
    ScriptedTarget target;
    ASSERT_TRUE(target.opened);
    auto host = makeHost();
    // Drops the handshake, so that the comparisons below see only what the scripts cause.
    target.newRequests();
    // An empty table is a success that sends nothing.
    ASSERT_EQ(run(*host, "gdb.write_memory(0x100, {})", target.client).status, 0);
    EXPECT_TRUE(target.newRequests().empty());
    const Outcome outcome = run(*host,
                                "gdb.write_memory(0x100, {-1, 0x7F})\n"
                                "gdb.write_memory(0x200, {0x1234, -2}, 2)\n"
                                "gdb.write_memory(0x300, {0x11223344}, 4)\n",
                                target.client);
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    // Values go out little-endian in their width: -1 as ff, 0x1234 as 3412, -2 in two bytes as
    // feff. The length counts units of the target, here bytes, so two values of width 2 give 4.
    EXPECT_EQ(target.newRequests(),
              (std::vector<std::string>{"M00000100,00000002:ff7f", "M00000200,00000004:3412feff",
                                        "M00000300,00000004:44332211"}));
}

TEST(GdbScriptScripted, APartialWriteSaysWhatWasWritten)
{
    ScriptedTarget target;
    ASSERT_TRUE(target.opened);
    {
        // The block releases the lock before the script runs; the handler takes the same mutex for
        // each write and would otherwise never answer.
        std::lock_guard<std::mutex> lock(target.mutex);
        target.refusedWrite = "000002e8";
    }
    auto host = makeHost();
    // 1000 bytes go as pieces of 488: the second, at 0x2e8, is refused.
    const Outcome partial =
        run(*host, "local t = {} for i = 1, 1000 do t[i] = i % 256 end\ngdb.write_memory(0x100, t)", target.client);
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.message,
              "script:2: Cannot access memory at address 0x000002e8; the units from 0x00000100 up to it were written");
    // When the very first piece is refused nothing was written, so the message has no tail about
    // earlier units.
    const Outcome first = run(*host, "gdb.write_memory(0x2e8, {1})", target.client);
    EXPECT_EQ(first.message, "script:1: Cannot access memory at address 0x000002e8");
}

TEST(GdbScriptScripted, FlashRequestsOneAtATime)
{
    ScriptedTarget target;
    ASSERT_TRUE(target.opened);
    auto host = makeHost();
    target.newRequests();
    const Outcome outcome = run(*host,
                                "gdb.emit({gdb.flash_erase(0x8000, 0x4000), gdb.flash_write(0x8000, {}),\n"
                                "          gdb.flash_write(0x8000, {-1, 0x41}), gdb.flash_done()})",
                                target.client);
    ASSERT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(emitted(*host), "[true,true,true,true]");
    // Flash data travels as raw bytes, not hex: -1 is the byte FF and 0x41 is "A". The literal is
    // split because "\xFFA" would read the A as another hex digit. Unlike write_memory, an empty
    // flash_write still sends its request.
    EXPECT_EQ(target.newRequests(), (std::vector<std::string>{"vFlashErase:00008000,00004000", "vFlashWrite:00008000:",
                                                              "vFlashWrite:00008000:\xFF" "A", "vFlashDone"}));
}

TEST(GdbScriptScripted, CreateBinaryWritesAnElfFileForTheTarget)
{
    TemporaryDirectory directory;
    // `lau` is the number of bytes in one addressable unit. The second machine has no name in
    // readelf, which then prints its number.
    const struct
    {
        const char* architecture;
        int lau;
        const char* machine; // as readelf -h names it
    } targets[] = {
        {"tms320c28xx", 2, "TMS320C2000"},
        {"tms320c29xx", 1, "<unknown>: 0x92"},
    };
    for (const auto& each : targets)
    {
        SCOPED_TRACE(each.architecture);
        ScriptedTarget target(each.architecture, each.lau);
        ASSERT_TRUE(target.opened);
        auto host = makeHost();
        const std::string odd = directory.path(std::string(each.architecture) + "-odd.elf").string();
        const std::string good = directory.path(std::string(each.architecture) + ".elf").string();
        // A refused file comes back as false and a reason, not as a raised error, so the script
        // goes on to the second file. `why or ''` keeps a nil from leaving a hole, which would
        // turn the emitted array into an object.
        const Outcome outcome = run(*host,
                                    "local ok, why = gdb.create_binary('" + odd + "', {[0x100] = {1, 2, 3}}, 1)\n"
                                    "gdb.emit({ok, why or '', gdb.create_binary('" + good +
                                        "', {[0x100] = {0x1122, 0x3344}}, 2)})",
                                    target.client);
        ASSERT_EQ(outcome.status, 0) << outcome.message;
        // Three bytes are one and a half units of 2 bytes and are refused without leaving a file;
        // with units of one byte the same segment is fine.
        if (each.lau == 2)
        {
            EXPECT_EQ(emitted(*host), R"([false,"The segment at 0x100 is no whole number of 2-byte addressable )"
                                      R"(units.",true])");
            EXPECT_FALSE(boost::filesystem::exists(odd));
        }
        else
            EXPECT_EQ(emitted(*host), R"([true,"",true])");
        const std::string header = commandOutput("readelf -h '" + good + "'");
        EXPECT_NE(header.find(each.machine), std::string::npos) << header;
        const std::string segments = commandOutput("readelf -lW '" + good + "'");
        EXPECT_NE(segments.find("LOAD"), std::string::npos) << segments;
        // Offset 0x54 is 84: the 52-byte ELF header and one 32-byte program header. The address
        // stays 0x100 for both targets and is not scaled by the unit, while the size is in bytes:
        // two values of width 2 give 4.
        EXPECT_NE(segments.find("LOAD           0x000054 0x00000100 0x00000100 0x00004"), std::string::npos) << segments;
    }
}

TEST(GdbScriptScripted, SegmentTablesAreChecked)
{
    ScriptedTarget target;
    ASSERT_TRUE(target.opened);
    TemporaryDirectory directory;
    const std::string path = directory.path("x.elf").string();
    // Each case supplies the rest of the call with its closing parenthesis, which also lets the
    // last check pass a width.
    const std::string call = "gdb.create_binary('" + path + "', ";
    // Keys are checked as well as values: a segment key must be an integer from 0 to 0xFFFFFFFF,
    // and its value a table without holes or foreign keys. Messages print keys in decimal, so
    // 0x100 appears as 256.
    const struct
    {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"{[1.5] = {1}})", "(integer address expected as segment key, got a number without an integer value)"},
        {"{a = {1}})", "(integer address expected as segment key, got string)"},
        {"{[-1] = {1}})", "(segment address -1 is out of the range 0 to 0xFFFFFFFF)"},
        {"{[0x100] = 7})", "(table expected for segment [256], got number)"},
        {"{[0x100] = {1, nil, 3}})", "(sequence 1..n expected for segment [256], element [2] is missing)"},
        {"{[0x100] = {1, 'x'}})", "(integer expected for element [2] of segment [256], got string)"},
        {"{[0x100] = {y = 1}})", "(sequence 1..n expected for segment [256], got key [y])"},
    };
    auto host = makeHost();
    for (const auto& each : cases)
    {
        const Outcome outcome = run(*host, call + each.arguments, target.client);
        EXPECT_EQ(outcome.status, 2) << each.arguments;
        EXPECT_EQ(outcome.message, "script:1: bad argument #2 to 'gdb.create_binary' " + each.message)
            << each.arguments;
    }
    // The width is checked even when there is no segment to apply it to.
    EXPECT_EQ(run(*host, call + "{}, 3)", target.client).message, "script:1: Invalid data width: 3");
    EXPECT_FALSE(boost::filesystem::exists(path));
}

// The stop request latches for the whole process: each case runs in a child of its own, which exits 0 when
// everything held.
void requestInterruptSoon()
{
    // The delay lets the script get going, since a request made earlier would keep the run from
    // starting at all. The thread is detached because the child leaves through _Exit and never
    // joins it.
    std::thread([] {
        std::this_thread::sleep_for(200ms);
        GdbClient::requestInterrupt();
    }).detach();
}

// A loop in the main chunk is stopped with the bare text: no line in front and no traceback.
void interruptTheMainChunk()
{
    auto host = makeHost();
    requestInterruptSoon();
    const Outcome spun = run(*host, "while true do end");
    // Once requested, no run starts.
    const Outcome prevented = run(*host, "ran = true");
    // The global is read through the Lua API because no script can run any more to look at it.
    lua_getglobal(host->luaState, "ran");
    const bool ran = !lua_isnil(host->luaState, -1);
    lua_pop(host->luaState, 1);
    // _Exit ends the child at once, without static destructors or exit handlers, and the exit code
    // is all the parent learns.
    std::_Exit(spun.status == 2 && spun.message == "Interrupted (Ctrl-C)." && spun.traceback.empty() &&
                       prevented.status == 2 && prevented.message == "Interrupted (Ctrl-C)." && !ran
                   ? 0
                   : 1);
}

// Inside a function the message does carry a line: 5, where the main chunk calls spin(), not 2,
// where the loop turns.
void interruptAFunction()
{
    auto host = makeHost();
    requestInterruptSoon();
    const Outcome spun = run(*host, "local function spin()\n  while true do end\nend\n\nspin()\n");
    std::_Exit(spun.status == 2 && spun.message == "script:5: Interrupted (Ctrl-C)." ? 0 : 1);
}

// The pcall catches the interrupt raised in the coroutine, and the script then spins again. Only a
// request that stays in force ends that second loop; if swallowing it once were enough, the child
// would never exit.
void interruptACoroutine()
{
    auto host = makeHost();
    requestInterruptSoon();
    const Outcome spun =
        run(*host, "local c = coroutine.wrap(function() while true do end end)\nlocal ok = pcall(c)\nwhile true do end");
    std::_Exit(spun.status == 2 && spun.message == "Interrupted (Ctrl-C)." ? 0 : 1);
}

// The server leaves the continue unanswered, so the interrupt has to reach a call waiting for the
// target and not running Lua code. It counts as status 2, not as a refusal by the target. Exit
// code 3 tells a failed connection from a wrong outcome, which gives 1.
void interruptAContinue()
{
    ScriptedTarget target;
    if (!target.opened)
        std::_Exit(3);
    auto host = makeHost();
    requestInterruptSoon();
    const Outcome waited = run(*host, "\ngdb.cont()", target.client);
    std::_Exit(waited.status == 2 && waited.message == "script:2: Interrupted (Ctrl-C)." ? 0 : 1);
}

TEST(GdbScriptInterrupt, AStopRequestEndsTheRun)
{
    // In this style the child starts the test binary afresh and runs only this test up to the
    // statement, so it does not inherit the state of a process forked with threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(interruptTheMainChunk(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(interruptAFunction(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(interruptACoroutine(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(interruptAContinue(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace gdb_script_scripted_cases
