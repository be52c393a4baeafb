// The documentation tools over corpora the tests write: a missing corpus or structured document, search
// texts with their scores, sections by id or title, listings, and the catalogue's rows of these tools.
#include "DocToolServer.h"

#include "image/JsonParse.h"

#include <gtest/gtest.h>

namespace agent_test {

namespace {

// Kept in catalogue order, since TheCatalogueRowsOfTheseTools compares the last seven listed tools
// with it index by index.
const char* const kDocToolNames[] = {"capabilities", "search_docs", "get_section", "list_sections",
    "lookup_error_code", "lookup_command", "lookup_api_function"};

// The wording capabilities and the refusing tools share. The reason is the load error if there is
// one, or "corpus not loaded" when the index did load but the structured data did not.
std::string unavailable(const std::string& reason)
{
    return "Documentation corpus unavailable (" + reason + "). Regenerate it with doc/regen.sh.";
}

// Ten sections; "flash" three times in s0's body and once in s4's.
void writeTenSections(const TemporaryDirectory& corpus, const std::string& structured = "")
{
    // For i = 0 this adds {"id":"s0","title":"Section 0","path":["Top","Chapter 0"]}, and each
    // later section puts a comma in front. Only s0 and s4 get a body file, so the word "section"
    // is found in the titles and "flash" in two bodies alone.
    std::string sections;
    for (int i = 0; i < 10; ++i)
        sections += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","title":"Section )" +
                    std::to_string(i) + R"(","path":["Top","Chapter )" + std::to_string(i) + R"("]})";
    writeCorpus(corpus, "[" + sections + "]", structured,
        {{"s0", "flash flash flash"}, {"s4", "Flash once, and erase."}});
}

} // namespace

// A missing corpus is a state that capabilities reports as a normal answer, while the six tools
// that need the data return an error with the same text and no structured result.
TEST(DocTools, WithoutACorpusCapabilitiesSaysWhyAndTheOthersRefuse)
{
    TemporaryDirectory corpus;
    // The directory exists but is empty, which is why the reason names index.json and not the
    // directory.
    DocToolServer test(corpus.path().string());
    const ToolAnswer capabilities = test.call("capabilities");
    ASSERT_TRUE(capabilities.wellFormed);
    EXPECT_FALSE(capabilities.isError);
    EXPECT_EQ(capabilities.text, unavailable("corpus index.json not found"));
    // Compared as text, so the order of the members counts too. The directory is pasted in
    // unescaped, which holds as long as the temporary path has no character that JSON escapes.
    EXPECT_EQ(toCompactJson(capabilities.structured), R"({"corpus_loaded":false,"corpus_dir":")" +
                                                          corpus.path().string() +
                                                          R"(","error":"corpus index.json not found"})");
    // Each call carries the argument its tool asks for, so a complaint about arguments cannot
    // stand in for the refusal expected here.
    const struct
    {
        const char* tool;
        const char* arguments;
    } calls[] = {
        {"search_docs", R"({"query":"flash"})"},
        {"get_section", R"({"section_id":"1"})"},
        {"list_sections", "{}"},
        {"lookup_error_code", R"({"code":1})"},
        {"lookup_command", R"({"name":"load"})"},
        {"lookup_api_function", R"({"name":"tvxProgram"})"},
    };
    for (const auto& c : calls)
    {
        const ToolAnswer answer = test.call(c.tool, c.arguments);
        ASSERT_TRUE(answer.wellFormed) << c.tool;
        EXPECT_TRUE(answer.isError) << c.tool;
        EXPECT_EQ(answer.text, unavailable("corpus index.json not found")) << c.tool;
        EXPECT_TRUE(answer.structured.IsNull()) << c.tool;
    }
}

TEST(DocTools, ALoadedCorpusWithoutAStructuredObjectServesTextButNoLookups)
{
    // No structured.json, then one that is an array: the lookups name no load error, since there is none.
    for (const char* structured : {"", "[1,2]"})
    {
        TemporaryDirectory corpus;
        // An empty text makes writeCorpus leave structured.json out; "[1,2]" is written and is
        // valid JSON, but not an object. Both must give the same answers below.
        writeTenSections(corpus, structured);
        DocToolServer test(corpus.path().string());
        const ToolAnswer capabilities = test.call("capabilities");
        EXPECT_FALSE(capabilities.isError);
        // The ten sections come from index.json alone. The three zero counts show that absent
        // structured data leaves corpus_loaded true.
        EXPECT_EQ(toCompactJson(capabilities.structured),
            R"({"corpus_loaded":true,"corpus_dir":")" + corpus.path().string() +
                R"(","source":"docs","source_hash":"abc","n_sections":10,"n_error_codes":0,"n_commands":0,)"
                R"("n_api_functions":0})");
        EXPECT_EQ(capabilities.text, "Manual corpus loaded: 10 sections, 0 error codes, 0 commands, 0 API functions "
                                     "(source docs, hash abc, directory " +
                                         corpus.path().string() + ").");
        EXPECT_EQ(test.call("lookup_command", R"({"name":"load"})").text, unavailable("corpus not loaded"));
        EXPECT_EQ(test.call("lookup_api_function", R"({"name":"tvxProgram"})").text, unavailable("corpus not loaded"));
        const ToolAnswer code = test.call("lookup_error_code", R"({"code":1})");
        EXPECT_TRUE(code.isError);
        EXPECT_EQ(code.text, unavailable("corpus not loaded"));
        // Search needs only the index and the bodies, so it keeps working beside the refused
        // lookups.
        EXPECT_FALSE(test.call("search_docs", R"({"query":"flash"})").isError);
    }
}

TEST(DocTools, SearchTextsShowScoresAsTheJsonSerializerWritesThem)
{
    TemporaryDirectory corpus;
    writeTenSections(corpus);
    DocToolServer test(corpus.path().string());
    const ToolAnswer hits = test.call("search_docs", R"({"query":"flash"})");
    EXPECT_FALSE(hits.isError);
    // s0 comes first because it holds the word three times against once in s4, where "Flash" also
    // shows that case is ignored. The other eight sections do not match and are left out, although
    // the default limit would allow five results.
    EXPECT_EQ(hits.text, "Top 2 sections for \"flash\":\n\n"
                         "s0  Section 0 (score 3.08E0)\n  Path: Top > Chapter 0\n  flash flash flash\n\n"
                         "s4  Section 4 (score 1.47E0)\n  Path: Top > Chapter 4\n  Flash once, and erase.\n\n"
                         "Use get_section on an id for the full text.");
    // The score printed as 3.08E0 in the text is the plain number 3.08 here, after the reply was
    // parsed and written again.
    EXPECT_EQ(toCompactJson(hits.structured),
        R"({"results":[{"id":"s0","title":"Section 0","path":["Top","Chapter 0"],"score":3.08,"snippet":"flash flash flash"},)"
        R"({"id":"s4","title":"Section 4","path":["Top","Chapter 4"],"score":1.47,"snippet":"Flash once, and erase."}]})");

    // Three blanks are a query: it finds nothing, which is no error.
    const ToolAnswer blanks = test.call("search_docs", R"({"query":"   "})");
    // The text ends with the query as given: one blank after the colon belongs to the message, and
    // the other three are the query.
    EXPECT_FALSE(blanks.isError);
    EXPECT_EQ(blanks.text, "No manual sections matched:    ");
    EXPECT_EQ(toCompactJson(blanks.structured), R"({"results":[]})");

    // The limit is raised to at least 1 and then capped by the number of matches: "flash" has two
    // and "section" ten. So 0, -5 and the lowest 64-bit integer give 1, and a missing top_k gives
    // the default 5. The largest unsigned value must give 2; read as a signed number it would be
    // -1 and give 1.
    const struct
    {
        const char* arguments;
        std::size_t results;
    } cuts[] = {
        {R"({"query":"flash","top_k":0})", 1},
        {R"({"query":"flash","top_k":-5})", 1},
        {R"({"query":"flash","top_k":1})", 1},
        {R"({"query":"flash","top_k":18446744073709551615})", 2},
        {R"({"query":"section","top_k":-9223372036854775808})", 1},
        {R"({"query":"section"})", 5},
    };
    for (const auto& cut : cuts)
    {
        const ToolAnswer answer = test.call("search_docs", cut.arguments);
        // An ASSERT, because indexing "results" on a value that is not an object would fail inside
        // rapidjson instead of failing the test.
        ASSERT_TRUE(answer.structured.IsObject()) << cut.arguments;
        EXPECT_EQ(answer.structured["results"].Size(), cut.results) << cut.arguments;
        // rfind with position 0 can match only at the very start, so this checks that the text
        // begins with the expected count.
        EXPECT_EQ(answer.text.rfind("Top " + std::to_string(cut.results) + " sections for ", 0), 0u) << answer.text;
    }
    for (const char* arguments : {R"({"query":""})", "{}"})
    {
        // An empty query and a missing one get the same refusal, unlike the three blanks above.
        const ToolAnswer refused = test.call("search_docs", arguments);
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, "search_docs requires a non-empty 'query'.");
        EXPECT_TRUE(refused.structured.IsNull());
    }
}

TEST(DocTools, SectionsByIdOrTitleAndTheTree)
{
    TemporaryDirectory corpus;
    // The ids are chosen to tell a prefix from a substring: "14.7" contains "4.7" but does not
    // begin with it. Only 4.7 has a body file, and only 4.7 has cross-references.
    writeCorpus(corpus,
        R"([{"id":"4","title":"Probes","level":1},)"
        R"({"id":"4.7","title":"Flash","label":"flash","level":2,"path":["Probes"],"xrefs":["4.7.1","9"]},)"
        R"({"id":"4.7.1","title":"Erasing sectors","label":"erasing-sectors","level":3,"path":["Probes","Flash"]},)"
        R"({"id":"14.7","title":"Later","level":1}])",
        "", {{"4.7", "# Flash\n\nHow flash works."}});
    DocToolServer test(corpus.path().string());

    // The exact id wins, although "4.7" is also part of the ids 4.7.1 and 14.7.
    const ToolAnswer exact = test.call("get_section", R"({"section_id":"4.7"})");
    EXPECT_FALSE(exact.isError);
    EXPECT_EQ(exact.text, "Section 4.7: Flash (label flash, level 2)\nPath: Probes\nCross-references: 4.7.1, 9\n\n"
                          "# Flash\n\nHow flash works.");
    EXPECT_EQ(toCompactJson(exact.structured), R"({"id":"4.7","title":"Flash","path":["Probes"],"label":"flash",)"
                                               R"("level":2,"xrefs":["4.7.1","9"],"body":"# Flash\n\nHow flash works."})");
    // A fragment of a title: the text names the section found, not the argument.
    const ToolAnswer fragment = test.call("get_section", R"({"section_id":"ERASING"})");
    // The match ignores case. This section has no xrefs, which prints as "none", and no body file,
    // so the text ends after the blank line that would come before the body.
    EXPECT_EQ(fragment.text, "Section 4.7.1: Erasing sectors (label erasing-sectors, level 3)\nPath: Probes > Flash\n"
                             "Cross-references: none\n\n");
    const ToolAnswer missing = test.call("get_section", R"({"section_id":"nothing such"})");
    EXPECT_TRUE(missing.isError);
    EXPECT_EQ(missing.text, "No such section: nothing such");
    for (const char* arguments : {R"({"section_id":""})", "{}"})
    {
        const ToolAnswer refused = test.call("get_section", arguments);
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, "get_section requires a 'section_id'.");
    }

    const ToolAnswer subtree = test.call("list_sections", R"({"prefix":"4.7"})");
    EXPECT_FALSE(subtree.isError);
    // 4.7 itself and 4.7.1 are listed, while 4 and 14.7 are not. The brackets hold the level and
    // the path joined with " > ".
    EXPECT_EQ(subtree.text, "2 section(s):\n  4.7  Flash  (level 2; Probes)\n  4.7.1  Erasing sectors  (level 3; "
                            "Probes > Flash)");
    EXPECT_EQ(test.call("list_sections").structured["sections"].Size(), 4u);
    const ToolAnswer none = test.call("list_sections", R"({"prefix":"77"})");
    // A prefix that matches nothing is an empty list and no error, whereas get_section refuses an
    // id it cannot find.
    EXPECT_FALSE(none.isError);
    EXPECT_EQ(none.text, "0 section(s):");
    EXPECT_EQ(toCompactJson(none.structured), R"({"sections":[]})");
}

TEST(DocTools, TheCatalogueRowsOfTheseTools)
{
    TemporaryDirectory corpus;
    DocToolServer test(corpus.path().string());
    // Sent with request, because tools/list is a protocol method of its own and not a tool call
    // that callLine could wrap.
    const std::string listed = test.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    rapidjson::Document response;
    ASSERT_TRUE(parseJson(response, listed)) << listed;
    // A reference into response, which therefore has to stay alive and unchanged for the rest of
    // the test.
    const rapidjson::Value& tools = response["result"]["tools"];
    // version first, the documentation tools last, in catalogue order.
    ASSERT_GE(tools.Size(), 8u);
    // The size is unsigned, so without the check above a short list would wrap round to a huge
    // index. With 14 tools, for example, docs is 7 and the loops cover 7 to 13.
    const rapidjson::SizeType docs = tools.Size() - 7;
    EXPECT_STREQ(tools[0]["name"].GetString(), "version");
    EXPECT_TRUE(tools[0].HasMember("outputSchema"));
    for (rapidjson::SizeType i = 0; i < 7; ++i)
        EXPECT_STREQ(tools[docs + i]["name"].GetString(), kDocToolNames[i]);
    for (rapidjson::SizeType i = docs; i < tools.Size(); ++i)
    {
        EXPECT_EQ(toCompactJson(tools[i]["annotations"]), R"({"readOnlyHint":true})") << tools[i]["name"].GetString();
        // additionalProperties is false for all seven, which is the declared side of the refusal
        // that the last call of this test provokes.
        EXPECT_FALSE(tools[i]["inputSchema"]["additionalProperties"].GetBool());
    }
    // The schemas are compared as text, so a changed description, default or member order fails
    // here and the expected text must be changed with it.
    EXPECT_EQ(toCompactJson(tools[docs]["inputSchema"]), R"({"type":"object","properties":{},"additionalProperties":false})");
    EXPECT_EQ(toCompactJson(tools[docs + 1]["inputSchema"]),
        R"({"type":"object","properties":{"query":{"type":"string","description":"Natural-language search query."},)"
        R"("top_k":{"type":"integer","description":"Maximum results to return (default 5).","default":5}},)"
        R"("required":["query"],"additionalProperties":false})");
    EXPECT_EQ(toCompactJson(tools[docs + 1]["outputSchema"]),
        R"({"type":"object","properties":{"results":{"type":"array","items":{"type":"object"}}}})");
    EXPECT_EQ(toCompactJson(tools[docs + 3]["inputSchema"]),
        R"({"type":"object","properties":{"prefix":{"type":"string","description":"Optional id prefix to filter to a )"
        R"(subtree, e.g. '4.7' returns 4.7 and its subsections. Empty lists the whole tree."}},"additionalProperties":false})");
    // "code" takes an integer or a text, so its schema names no type.
    EXPECT_EQ(toCompactJson(tools[docs + 4]["inputSchema"]["properties"]["code"]),
        R"({"description":"Primary Torvex error code, as an integer or a string (e.g. 9 or \"9\")."})");
    // Of the documentation tools, only search_docs declares an output schema.
    for (rapidjson::SizeType i = docs; i < tools.Size(); ++i)
        EXPECT_EQ(tools[i].HasMember("outputSchema"), i == docs + 1) << tools[i]["name"].GetString();
    // Tools without arguments take none.
    const ToolAnswer refused = test.call("capabilities", R"({"verbose":true})");
    // capabilities without arguments succeeds even with no corpus, as the first test shows, so
    // this error comes from the extra argument alone.
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.text, "Unknown argument 'verbose'; the tool's input schema lists the ones it takes.");
}

} // namespace agent_test
