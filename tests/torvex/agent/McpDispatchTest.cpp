// The request dispatch against a server that is not started: every line answered by its error code, or
// not at all, and initialize's version choice and instructions.
#include "McpTestServer.h"

#include <gtest/gtest.h>

namespace agent_test {

namespace {

// Sends single request lines to a McpTestServer and compares the replies as JSON text, so member
// order and escaping count as much as values. Tables of cases run through one server per test,
// with an empty expected reply meaning that nothing is sent. The initialize tests compare only the
// start of the reply for the version choice, and parse it to compare the long instructions text.
const std::string kIdMessage = "Invalid Request: 'id' must be a string or a number";
// The value itself contains the backslashes, because it is compared with raw JSON text, where
// quotes inside a string are escaped.
const std::string kJsonrpcMessage = "Invalid Request: 'jsonrpc' must be \\\"2.0\\\"";
const std::string kMethodMessage = "Invalid Request: 'method' must be a string";

// idMember is pasted in as it stands, trailing comma included, so an id of a wrong JSON type can
// be tried as easily as a valid one.
std::string ping(const std::string& idMember)
{
    return R"({"jsonrpc":"2.0",)" + idMember + R"("method":"ping"})";
}

std::string pong(const std::string& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
}

// The request object is itself the first level, so only depth - 1 arrays go inside it: nested(32)
// holds 31. Depth must be at least 2: at 1 the params value would be missing, and at 0 the count
// would wrap to a huge size.
std::string nested(int depth)
{
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(std::size_t(depth - 1), '[') +
           std::string(std::size_t(depth - 1), ']') + "}";
}

} // namespace

// The rows also fix which refusal wins. A line that does not parse gets -32700 with a null id,
// even if an id can be seen in it. A bad id is reported ahead of a missing 'jsonrpc', as the row
// with a null id and no 'jsonrpc' shows. An object without an id gets no answer, even when its
// 'jsonrpc' or method is wrong.
TEST(McpDispatch, EachLineGetsItsAnswerOrNone)
{
    // Ids must come back unchanged: 18446744073709551615 and -9223372036854775808 are the ends of
    // the unsigned and signed 64-bit ranges, and the first would be rounded as a double. White
    // space around the object is accepted, a second object on the same line is not.
    const struct
    {
        std::string line;
        std::string reply;
    } cases[] = {
        {ping(R"("id":1,)"), pong("1")},
        {"not json", errorReply("null", -32700, "Parse error")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping",})", errorReply("null", -32700, "Parse error")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} // comment)", errorReply("null", -32700, "Parse error")},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}", errorReply("null", -32700, "Parse error")},
        {"[" + ping(R"("id":1,)") + "]", errorReply("null", -32600, "Invalid Request")},
        {R"("ping")", errorReply("null", -32600, "Invalid Request")},
        {"42", errorReply("null", -32600, "Invalid Request")},
        {ping(R"("id":null,)"), errorReply("null", -32600, kIdMessage)},
        {ping(R"("id":true,)"), errorReply("null", -32600, kIdMessage)},
        {ping(R"("id":[],)"), errorReply("null", -32600, kIdMessage)},
        {ping(R"("id":{},)"), errorReply("null", -32600, kIdMessage)},
        {R"({"id":null,"method":"ping"})", errorReply("null", -32600, kIdMessage)},
        {ping(R"("id":1.5,)"), pong("1.5")},
        {ping(R"("id":"abc",)"), pong(R"("abc")")},
        {ping(R"("id":-7,)"), pong("-7")},
        {ping(R"("id":18446744073709551615,)"), pong("18446744073709551615")},
        {ping(R"("id":-9223372036854775808,)"), pong("-9223372036854775808")},
        {R"({"id":7,"method":"ping"})", errorReply("7", -32600, kJsonrpcMessage)},
        {R"({"method":"ping"})", ""},
        {R"({"jsonrpc":2.0,"id":"x","method":"ping"})", errorReply(R"("x")", -32600, kJsonrpcMessage)},
        {R"({"jsonrpc":"2.1","id":8,"method":"ping"})", errorReply("8", -32600, kJsonrpcMessage)},
        {R"({"jsonrpc":2.0,"method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","id":9})", errorReply("9", -32600, kMethodMessage)},
        {R"({"jsonrpc":"2.0","id":9,"method":5})", errorReply("9", -32600, kMethodMessage)},
        {R"({"jsonrpc":"2.0","method":5})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","method":"no/such/method","params":{}})", ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"test_throw"}})", ""},
        {R"({"jsonrpc":"2.0","id":10,"method":"no/such/method"})", errorReply("10", -32601, "Method not found")},
        {R"({"jsonrpc":"2.0","id":11,"method":"Ping"})", errorReply("11", -32601, "Method not found")},
        {R"({"jsonrpc":"2.0","id":12,"method":"ping","params":[1,2]})", pong("12")},
        {R"({"jsonrpc":"2.0","id":13,"method":"ping","params":"text"})", pong("13")},
        {nested(32), pong("1")},
        {nested(33), errorReply("null", -32700, "Parse error")},
        {ping(R"("id":14,)") + "\r", pong("14")},
        {" \t" + ping(R"("id":15,)") + " ", pong("15")},
        {ping(R"("id":16,)") + ping(R"("id":17,)"), errorReply("null", -32700, "Parse error")},
    };
    // The rows share this server, so a row that left state behind, such as a queued cancellation,
    // could change a later answer.
    McpTestServer test;
    for (const auto& c : cases)
        EXPECT_EQ(test.request(c.line), c.reply) << c.line;
}

// A version is echoed only if it is one of the three known texts. A later date, a value of another
// type, a missing member or params that are an array give 2025-06-18, not an error.
TEST(McpDispatch, InitializeChoosesAKnownVersionOrTheLatest)
{
    const struct
    {
        std::string params;
        std::string version;
    } cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
        {R"({"protocolVersion":5})", "2025-06-18"},
        {R"({"protocolVersion":null})", "2025-06-18"},
        {R"({})", "2025-06-18"},
        {R"([1,2])", "2025-06-18"},
    };
    McpTestServer test;
    for (const auto& c : cases)
    {
        const std::string reply =
            test.request(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":)" + c.params + "}");
        // rfind from position 0 can match only at the very start, so 0 means that the reply begins
        // with this text and npos that it does not.
        EXPECT_EQ(reply.rfind(R"({"jsonrpc":"2.0","id":"init","result":{"protocolVersion":")" + c.version +
                                  R"(","capabilities":{"tools":{},"prompts":{},"resources":{"listChanged":false}},)"
                                  R"("serverInfo":{"name":"tvx-agent","version":"2.5.1-1"},"instructions":")",
                      0),
            0u)
            << reply;
    }
    // Nothing is kept: a second initialize answers alike, and other methods never needed one.
    EXPECT_EQ(test.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
        test.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
}

TEST(McpDispatch, TheInstructionsTextIsExact)
{
    // Adjacent literals join without a separator, so a wrapped sentence needs the space at the end
    // of its literal.
    const std::string expected =
        "tvx-agent drives Morvale Torvex for TI C2000 (F28x) and C29 (F29x) microcontrollers and serves the Torvex "
        "manual.\n"
        "\n"
        "- Reads: 'mcu_status', 'mcu_read_memory', 'mcu_read_registers' attach non-intrusively; the application "
        "keeps running.\n"
        "- Writes: 'mcu_halt', 'mcu_resume', 'mcu_reset', 'mcu_step', 'mcu_write_memory', 'mcu_write_register', "
        "'mcu_run_to', 'run_gdb_script' change device state. Confirm with the user first on a device that controls "
        "hardware.\n"
        "- Connection: 'target' (list_targets) + 'emu_port' (list_ports: 'xds110', 'xds110:<serial>', or 'sim', a "
        "built-in simulator) spawns a server for one call, about 2-3 s each. 'gdb_session_start' returns a "
        "'session_id' that keeps a halt between calls. 'port' reaches a GDB server that is already listening.\n"
        "- F29H85x: 'core' 1/2/3 selects the CPU; 'ap' selects an access port (0 HSM SEC-AP, 1 C29 SEC-AP, 2 CPU1, "
        "4 CPU2, 5 CPU3). Read a peripheral through the port of the core that owns it, one register at a time.\n"
        "- C28x: addresses are word addresses as printed in the .map file; width is bytes per value (2 or 4); "
        "lau_size is inferred from the target.\n"
        "- Recipes: 'run_gdb_script' with \"require 'status_29h85x'\" or \"require 'status_28x'\" runs a shipped "
        "script; its header states its Effect.\n"
        "\n"
        "Errors: a failed GDB tool reports the exit status, its meaning and the command that ran. "
        "'lookup_error_code' covers the Torvex flash error codes 1-13 only; for probe and target messages such as "
        "'Connect:95' use 'search_docs'.\n"
        "\n"
        "Documentation: 'search_docs', then 'get_section' on a result id; 'lookup_command', 'lookup_api_function'.\n"
        "Firmware programming is not exposed.\n"
        "C29 security configuration (seccfg): read 'explain_seccfg' first; it routes between explaining a build and "
        "authoring a profile.";
    McpTestServer test;
    rapidjson::Document reply;
    // Parsing undoes the JSON escapes, so the expected text can be written plainly. The ASSERT
    // keeps the member lookups below from running on a failed parse.
    ASSERT_FALSE(reply.Parse(test.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").c_str()).HasParseError());
    const rapidjson::Value& instructions = reply["result"]["instructions"];
    EXPECT_EQ(std::string(instructions.GetString(), instructions.GetStringLength()), expected);
}

} // namespace agent_test
