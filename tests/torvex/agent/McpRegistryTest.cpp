// The tool registry against a server that is not started: the argument check, the tools/call refusals and
// answers, the descriptors of tools/list, the result builders and the number readers of the tools.
#include "McpTestServer.h"

#include "image/JsonParse.h"
#include "torvex/agent/NumberValue.h"
#include "torvex/agent/ToolSchemas.h"

#include <gtest/gtest.h>

#include <limits>

namespace agent_test {

namespace {

// Checks the path of a tools/call from both ends: the argument check, number reader, schema
// builders and result builders are called directly, and the same refusals and results are then
// compared as whole reply lines from a server. The direct tests parse their inputs from JSON text,
// which keeps the difference between 5 and 5.0 that the checks depend on. Expected replies are
// exact texts, so a changed member order or message shows up here.
rapidjson::Document json(const std::string& text)
{
    rapidjson::Document document;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a bad text is reported and
    // the test goes on with the document that failed to parse.
    EXPECT_TRUE(parseJson(document, text)) << text;
    return document;
}

// Returns a reference, not a copy, so the caller must keep the test server alive while using it.
// An unknown name throws, as there is no definition to return.
const agent::ToolDefinition& tool(const McpTestServer& test, const std::string& name)
{
    for (const auto& each : test.server.tools())
        if (each.name == name)
            return each;
    throw std::runtime_error("no tool " + name);
}

// The message is pasted unescaped into both the content text and the error member, so it must
// already be valid inside a JSON string. Refused arguments come back as a result with isError set,
// not as a JSON-RPC error.
std::string argumentRefusal(const std::string& id, const std::string& message)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + message +
           R"("}],"structuredContent":{"ok":false,"error":")" + message +
           R"(","refused":"arguments"},"isError":true}})";
}

const std::string kUnknownZzz = "Unknown argument 'zzz'; the tool's input schema lists the ones it takes.";

} // namespace

// The first bad member in the order of the request is the one reported, so swapping 'flag' and 'x'
// changes the message. An empty object passes although the listed schema of this tool requires
// 'x': a missing required argument is not refused by this check.
TEST(McpRegistry, ArgumentsAreCheckedInRequestOrderAgainstTheClosedSchema)
{
    McpTestServer test;
    const rapidjson::Value& schema = tool(test, "test_arguments").inputSchema;
    // Integers go by how the number is written and by range, not by value: 5.0 and 1e3 are refused
    // although they are whole. The accepted range runs from -9223372036854775808 to
    // 18446744073709551615, and one step beyond either end is refused. An empty refusal means
    // accepted.
    const struct
    {
        std::string arguments;
        std::string refusal;
    } cases[] = {
        {R"({"x":5})", ""},
        {R"({"x":-9223372036854775808})", ""},
        {R"({"x":18446744073709551615})", ""},
        {R"({"x":5.0})", "'x' must be of type integer."},
        {R"({"x":"5"})", "'x' must be of type integer."},
        {R"({"x":1e3})", "'x' must be of type integer."},
        {R"({"x":18446744073709551616})", "'x' must be of type integer."},
        {R"({"x":-9223372036854775809})", "'x' must be of type integer."},
        {R"({"x":null})", "'x' must be of type integer."},
        {R"({"flag":true,"n":1.5,"s":"t","list":[1],"o":{}})", ""},
        {R"({"flag":"true"})", "'flag' must be of type boolean."},
        {R"({"n":"1"})", "'n' must be of type number."},
        {R"({"n":7})", ""},
        {R"({"s":5})", "'s' must be of type string."},
        {R"({"list":{}})", "'list' must be of type array."},
        {R"({"o":[]})", "'o' must be of type object."},
        {R"({"zzz":1})", kUnknownZzz},
        {R"({"flag":"no","x":"bad"})", "'flag' must be of type boolean."},
        {R"({"x":"bad","flag":"no"})", "'x' must be of type integer."},
        {R"({"zzz":1,"x":"5"})", kUnknownZzz},
        {R"({"any":4096})", ""},
        {R"({"any":"0x1000"})", ""},
        {R"({"any":null,"x":1})", ""},
        {R"({"any":[{"deep":true}]})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::checkToolArguments(schema, json(c.arguments)), c.refusal) << c.arguments;
}

// Only a literal false in additionalProperties closes a schema; the text "no" leaves it open. In a
// closed schema, a 'properties' that is missing or an array declares nothing, so 'zzz' is refused.
// A declared property without a usable type, such as 5, {"type":7} or {"type":"null"}, takes any
// value in these rows.
TEST(McpRegistry, SchemasThatAreOpenOrUntypedTakeWhatTheyDoNotDeclare)
{
    const struct
    {
        std::string schema;
        std::string arguments;
        std::string refusal;
    } cases[] = {
        {R"({"type":"object","properties":{}})", R"({"zzz":1})", ""},
        {R"({"properties":{},"additionalProperties":true})", R"({"zzz":1})", ""},
        {R"({"properties":{},"additionalProperties":"no"})", R"({"zzz":1})", ""},
        {R"({"properties":[],"additionalProperties":false})", R"({"zzz":1})", kUnknownZzz},
        {R"({"additionalProperties":false})", R"({"zzz":1})", kUnknownZzz},
        {R"({"properties":{"x":5},"additionalProperties":false})", R"({"x":"anything"})", ""},
        {R"({"properties":{"x":{"type":7}},"additionalProperties":false})", R"({"x":"anything"})", ""},
        {R"({"properties":{"x":{"type":"null"}},"additionalProperties":false})", R"({"x":"anything"})", ""},
        {R"({"properties":{"x":{}},"additionalProperties":false})", R"({"x":[1]})", ""},
        {R"([])", R"({"zzz":1})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::checkToolArguments(json(c.schema), json(c.arguments)), c.refusal) << c.schema;
    // An argument name holding a NUL byte is not the property whose name it begins with.
    EXPECT_EQ(agent::checkToolArguments(
                  json(R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})"), json(R"({"a\u0000b":1})")),
        std::string("Unknown argument 'a") + '\0' + "b'; the tool's input schema lists the ones it takes.");
}

// The rows fix the order of the checks: the name must be a string, then arguments must be an
// object, then the tool must exist, then the schema is applied, and only then does the tool run.
// So no_such_tool with null arguments is refused for its arguments, and test_throw with 'zzz'
// never gets to throw. Leaving arguments out counts as an empty object, but null does not.
TEST(McpRegistry, ToolCallsAreRefusedOrAnswered)
{
    // The outer object is left open here; the loop adds the closing brace after the params.
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)";
    const struct
    {
        std::string params;
        std::string reply;
    } cases[] = {
        {R"({"arguments":{}})", errorReply("1", -32602, "Invalid params: missing tool name")},
        {R"({"name":5})", errorReply("1", -32602, "Invalid params: missing tool name")},
        {R"({"name":"test_arguments","arguments":null})",
            errorReply("1", -32602, "Invalid params: 'arguments' must be an object")},
        {R"({"name":"no_such_tool","arguments":null})",
            errorReply("1", -32602, "Invalid params: 'arguments' must be an object")},
        {R"({"name":"test_arguments","arguments":[]})",
            errorReply("1", -32602, "Invalid params: 'arguments' must be an object")},
        {R"({"name":"no_such_tool"})", errorReply("1", -32602, "Invalid params: unknown tool 'no_such_tool'")},
        {R"({"name":"Test_Arguments"})", errorReply("1", -32602, "Invalid params: unknown tool 'Test_Arguments'")},
        {R"({"name":"test_arguments","arguments":{"x":5.0}})",
            argumentRefusal("1", "'x' must be of type integer.")},
        {R"({"name":"test_throw","arguments":{"zzz":1}})", argumentRefusal("1", kUnknownZzz)},
        {R"({"name":"test_arguments"})",
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}],)"
            R"("structuredContent":{"ok":true,"result":{}},"isError":false}})"},
        {R"({"name":"test_arguments","arguments":{"x":5,"s":"a\"b"}})",
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"x\":5,\"s\":\"a\\\"b\"}"}],)"
            R"("structuredContent":{"ok":true,"result":{"x":5,"s":"a\"b"}},"isError":false}})"},
        {"[]", errorReply("1", -32602, "Invalid params: missing tool name")},
    };
    McpTestServer test;
    for (const auto& c : cases)
        EXPECT_EQ(test.request(call + c.params + "}"), c.reply) << c.params;
}

TEST(McpRegistry, AThrowingToolGetsAnErrorResultAndTheCallTrackingGoesBackToIdle)
{
    McpTestServer test;
    EXPECT_EQ(test.request(toolCall("7", "test_throw")),
        R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)"
        R"("Internal error in tool 'test_throw': deliberate failure"}],"isError":true}})");
    // Idle again: a cancellation naming the same id is no longer the running call's, so it is queued and
    // takes the next call of that id.
    EXPECT_TRUE(test.cancel("7"));
    // The empty reply is the real proof, since cancel returns true for a running call as well as
    // for a queued entry.
    EXPECT_EQ(test.request(toolCall("7", "test_arguments")), "");
    EXPECT_NE(test.request(toolCall("7", "test_arguments")), "");
}

// The cursor is ignored and the whole list comes in one reply. Any change to a test tool's name,
// text, schema or place in the registration order must be repeated here.
TEST(McpRegistry, ToolsAreListedInRegistrationOrderWithTheirDescriptors)
{
    McpTestServer test;
    EXPECT_EQ(test.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"),
        R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
        R"({"name":"test_run_child","description":"Runs the fake tvx-gdb until it is released or cancelled.",)"
        R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
        R"("annotations":{"readOnlyHint":false}},)"
        R"({"name":"test_start_session","description":"Starts the GDB session on the fake tvx-gdb-server; with )"
        R"(run_child, then runs the fake tvx-gdb on it before answering.",)"
        R"("inputSchema":{"type":"object","properties":{"run_child":{"type":"boolean","description":""}},)"
        R"("additionalProperties":false},"annotations":{"readOnlyHint":false}},)"
        R"({"name":"test_throw","description":"Throws.",)"
        R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
        R"("annotations":{"readOnlyHint":true}},)"
        R"({"name":"test_arguments","description":"Answers its arguments.",)"
        R"("inputSchema":{"type":"object","properties":{)"
        R"("x":{"type":"integer","description":"An integer."},"flag":{"type":"boolean","description":""},)"
        R"("n":{"type":"number","description":"A number."},"s":{"type":"string","description":"A text."},)"
        R"("list":{"type":"array","description":"An array."},"o":{"type":"object","description":"An object."},)"
        R"("any":{"description":"An integer or a '0x...' string."}},"required":["x"],"additionalProperties":false},)"
        R"("outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}}]}})");
}

TEST(McpRegistry, SchemaBuilders)
{
    // This document owns the allocator behind both properties, so it must outlive them.
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("a", agent::schemaUntypedProperty("", allocator), allocator);
    properties.AddMember("b", agent::schemaProperty("string", "", allocator), allocator);
    // The required names keep the order given, b before a, while the properties keep the order
    // they were added in. An empty description is dropped for the untyped property but written for
    // the typed one.
    EXPECT_EQ(toCompactJson(agent::objectInputSchema(properties, {"b", "a"})),
        R"({"type":"object","properties":{"a":{},"b":{"type":"string","description":""}},"required":["b","a"],)"
        R"("additionalProperties":false})");
    // The second call gets the same properties again, which shows that the first did not move them
    // away. With no required names the member is left out, not written as an empty array.
    EXPECT_EQ(toCompactJson(agent::objectInputSchema(properties, {})),
        R"({"type":"object","properties":{"a":{},"b":{"type":"string","description":""}},"additionalProperties":false})");
}

TEST(McpRegistry, ResultBuilders)
{
    const rapidjson::Document id = json(R"("call-1")");
    std::string response;
    // A null structured value is written as null, whereas makeTextResult below leaves the member
    // out. All the builders share one response text, so each must replace what the previous one
    // wrote.
    agent::McpServer::makeToolResult(id, "text", rapidjson::Value(), false, response);
    EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":"call-1","result":{"content":[{"type":"text","text":"text"}],)"
                        R"("structuredContent":null,"isError":false}})");
    // The argument holds a real line break, and the raw literal below expects it as a backslash
    // and an n, which keeps the reply on one line.
    agent::McpServer::makeTextResult(id, "line\nbreak", true, response);
    EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":"call-1","result":{"content":[{"type":"text","text":"line\nbreak"}],)"
                        R"("isError":true}})");
    agent::McpServer::makeOkResult(json(R"([1,"two"])"), id, response);
    EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":"call-1","result":{"content":[{"type":"text","text":"[1,\"two\"]"}],)"
                        R"("structuredContent":{"ok":true,"result":[1,"two"]},"isError":false}})");
    agent::McpServer::makeErrorResponse(rapidjson::Value(), -32002, "Resource not found", response);
    EXPECT_EQ(response, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"Resource not found"}})");
}

// Numbers and texts share the unsigned 32-bit range: 4294967295 is taken and 4294967296 is
// refused, not wrapped to 0. Leading zeros do not mean octal, so "0012" is 12, and "0X1f" is 16 +
// 15 = 31. Signs, spaces and a bare "0x" are refused.
TEST(McpRegistry, NumberValues)
{
    const struct
    {
        std::string value;
        bool ok;
        uint32_t out;
    } cases[] = {
        {"4294967295", true, 4294967295u},
        {R"("0xFFFFFFFF")", true, 4294967295u},
        {R"("0X1f")", true, 31},
        {R"("0012")", true, 12},
        {R"("4096")", true, 4096},
        {"0", true, 0},
        {"4294967296", false, 0},
        {"-1", false, 0},
        {"12.0", false, 0},
        {"1e3", false, 0},
        {R"("0x")", false, 0},
        {R"("0x100000000")", false, 0},
        {R"("4294967296")", false, 0},
        {R"("+5")", false, 0},
        {R"("-5")", false, 0},
        {R"(" 5")", false, 0},
        {R"("5 ")", false, 0},
        {R"("")", false, 0},
        {R"("0xg")", false, 0},
        {R"("99999999999999999999999")", false, 0},
        {"true", false, 0},
        {"null", false, 0},
        {"[5]", false, 0},
        {R"({"v":5})", false, 0},
    };
    for (const auto& c : cases)
    {
        // 77 is not the result of any row, so finding it afterwards shows that a refused value
        // left out untouched. The out column of refused rows is not compared.
        uint32_t out = 77;
        EXPECT_EQ(agent::parseNumberValue(json(c.value), out), c.ok) << c.value;
        EXPECT_EQ(out, c.ok ? c.out : 77u) << c.value;
    }
}

} // namespace agent_test
