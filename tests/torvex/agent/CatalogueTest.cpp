// The whole tool catalogue as tools/list shows it: every tool once, in its fixed order, with the hints,
// output schemas and argument-free schemas that hosts rely on.
#include "DocToolServer.h"

#include "image/JsonParse.h"
#include "torvex/agent/ToolTexts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace agent_test {

namespace {

// One expected tool: the value of its readOnlyHint, whether its input schema is the empty one, and
// whether it declares an output schema. Both the listing test and the refusal test read these
// rows, so a new tool needs a row here as well as new totals in the tests.
struct CatalogueRow
{
    const char* name;
    bool readOnly;
    bool noArguments;
    bool outputSchema;
};

// The catalogue, in registration order.
const std::vector<CatalogueRow> kCatalogue = {
    {"version", true, true, true},
    {"list_ports", true, true, true},
    {"list_targets", true, true, true},
    {"get_ccs_base_path", true, true, true},
    {"set_ccs_base_path", false, false, true},
    {"adapter_maintenance", true, false, true},
    {"verify_raz", true, false, true},
    {"run_gdb_script", false, false, false},
    {"symbol_address", true, false, false},
    {"symbol_list", true, false, false},
    {"where", true, false, false},
    {"backtrace", true, false, false},
    {"mcu_status", true, false, false},
    {"mcu_read_memory", true, false, false},
    {"mcu_read_registers", true, false, false},
    {"mcu_halt", false, false, false},
    {"mcu_resume", false, false, false},
    {"mcu_reset", false, false, false},
    {"mcu_step", false, false, false},
    {"mcu_write_memory", false, false, false},
    {"mcu_write_register", false, false, false},
    {"mcu_run_to", false, false, false},
    {"gdb_session_start", false, false, false},
    {"gdb_session_status", true, true, false},
    {"gdb_session_stop", false, true, false},
    {"seccfg_schema", true, true, false},
    {"seccfg_peripherals", true, true, true},
    {"generate_seccfg", true, false, false},
    {"verify_seccfg", true, false, false},
    {"explain_seccfg", true, false, false},
    {"capabilities", true, true, false},
    {"search_docs", true, false, true},
    {"get_section", true, false, false},
    {"list_sections", true, false, false},
    {"lookup_error_code", true, false, false},
    {"lookup_command", true, false, false},
    {"lookup_api_function", true, false, false},
};

bool descriptionEndsWith(const std::string& text, const std::string& end)
{
    // The size check comes first because the subtraction is unsigned: with a shorter text it would
    // wrap to a huge position and compare() would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

// Compares the tools/list answer with kCatalogue row by row, so a tool that moves fails at its
// position even when the set of tools is unchanged. The corpus directory is left empty here, so
// the listing is expected in full without any documentation.
TEST(Catalogue, ThirtySevenToolsInTheirOrderWithTheirHintsAndSchemas)
{
    TemporaryDirectory corpus;
    DocToolServer test(corpus.path().string());
    const std::string listed = test.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    rapidjson::Document response;
    ASSERT_TRUE(parseJson(response, listed)) << listed;
    const rapidjson::Value& tools = response["result"]["tools"];
    // Fatal on a mismatch, because the loop below uses one index for both the answer and the
    // table.
    ASSERT_EQ(tools.Size(), kCatalogue.size());
    ASSERT_EQ(kCatalogue.size(), 37u);

    int writing = 0;
    int withOutput = 0;
    std::set<std::string> names;
    for (rapidjson::SizeType i = 0; i < tools.Size(); ++i)
    {
        const rapidjson::Value& tool = tools[i];
        const CatalogueRow& row = kCatalogue[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(tool["name"].GetString(), row.name);
        names.insert(tool["name"].GetString());
        // The annotations hold the hint and nothing else.
        EXPECT_EQ(toCompactJson(tool["annotations"]),
            std::string(R"({"readOnlyHint":)") + (row.readOnly ? "true" : "false") + "}");
        EXPECT_EQ(tool.HasMember("outputSchema"), row.outputSchema);
        // Holds for tools with and without arguments: a schema must state that it takes no further
        // members.
        EXPECT_FALSE(tool["inputSchema"]["additionalProperties"].GetBool());
        if (row.noArguments)
        {
            // The whole schema is compared as compact text, so member order counts too. A tool
            // that takes nothing must still list an empty "properties" object.
            EXPECT_EQ(toCompactJson(tool["inputSchema"]),
                R"({"type":"object","properties":{},"additionalProperties":false})");
        }
        else
        {
            EXPECT_GT(tool["inputSchema"]["properties"].MemberCount(), 0u);
        }
        EXPECT_GT(std::string(tool["description"].GetString()).size(), 0u);
        writing += row.readOnly ? 0 : 1;
        withOutput += row.outputSchema ? 1 : 0;
    }
    // A set drops repeats, so 37 names here mean that no tool is listed twice.
    EXPECT_EQ(names.size(), 37u);
    // Totals beside the row checks: flipping a hint in both the server and the table still fails
    // here. 11 rows have readOnly false, and 9 have an output schema.
    EXPECT_EQ(writing, 11);
    EXPECT_EQ(withOutput, 9);
}

// Calls the tools whose row says noArguments with one made-up argument. The refusal must come back
// as a tool result with isError set, not as a protocol error, which would leave wellFormed false.
TEST(Catalogue, ToolsWithoutArgumentsRefuseAny)
{
    TemporaryDirectory corpus;
    DocToolServer test(corpus.path().string());
    int tested = 0;
    for (const CatalogueRow& row : kCatalogue)
    {
        if (!row.noArguments)
            continue;
        SCOPED_TRACE(row.name);
        ++tested;
        const ToolAnswer refused = test.call(row.name, R"({"extra":1})");
        EXPECT_TRUE(refused.wellFormed);
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, "Unknown argument 'extra'; the tool's input schema lists the ones it takes.");
    }
    // Guards against a loop that skips everything: 9 rows of the table take no arguments, so 9
    // calls must have been made.
    EXPECT_EQ(tested, 9);
}

// Looks at the end of the description and not at the whole, so the wording before the note can
// change freely. That the three names exist at all is left to the listing test above.
TEST(Catalogue, TheAttachingReadToolsEndWithTheAttachModeNote)
{
    TemporaryDirectory corpus;
    DocToolServer test(corpus.path().string());
    const std::string listed = test.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    rapidjson::Document response;
    ASSERT_TRUE(parseJson(response, listed)) << listed;
    for (const auto& tool : response["result"]["tools"].GetArray())
    {
        const std::string name = tool["name"].GetString();
        if (name == "mcu_status" || name == "mcu_read_registers" || name == "mcu_read_memory")
        {
            EXPECT_TRUE(descriptionEndsWith(tool["description"].GetString(), agent::kAttachModeNote)) << name;
        }
    }
}

} // namespace agent_test
