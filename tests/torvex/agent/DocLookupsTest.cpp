// The lookups over the structured document (error codes, commands, C interface functions), with the
// malformed elements a corpus may hold; seeded random corpora against every documentation tool; the prompt
// and the resource requests that need no packaged directory.
#include "DocToolServer.h"

#include "McpTestServer.h"

#include "image/JsonParse.h"

#include <gtest/gtest.h>

#include <random>

namespace agent_test {

namespace {

// A corpus whose section 10 is titled for error codes; the lookup answers take their "(section
// 10)" and "see_section" from it.
const char* const kOneSection = R"([{"id":"10","title":"Error codes"}])";

// "error_codes" with the names 1 to 53 and x.
std::string fiftyFourCodes()
{
    // Every numbered member ends with a comma, which is valid because "x" follows as the last. It
    // stands at position 53 of the 54 names, counted from 0.
    std::string members;
    for (int code = 1; code <= 53; ++code)
        members += "\"" + std::to_string(code) + "\":\"meaning " + std::to_string(code) + "\",";
    return R"({"error_codes":{)" + members + R"("x":"not a number"}})";
}

// The expected refusal for an unknown code. `low` and `high` are the ends of the table's range as
// text; both are "0" when the table has no name that counts as a number from 0 up.
std::string noSuchCode(const std::string& key, const std::string& low, const std::string& high)
{
    return "No such error code: " + key + ". lookup_error_code covers the Torvex flash error codes " + low + " to " +
           high + " only. For a probe or target message (e.g. 'Connect:95', 'Error -1170') or a tvx-gdb exit status, "
           "run search_docs with the query \"" + key + "\".";
}

} // namespace

// The argument may be an integer or a text with white space around it. All four spellings of 9
// must give the same answer, with "code" as the integer 9 even when a text was sent.
TEST(DocLookups, ErrorCodesByIntegerOrTrimmedText)
{
    TemporaryDirectory corpus;
    writeCorpus(corpus, kOneSection, fiftyFourCodes());
    DocToolServer test(corpus.path().string());
    for (const char* code : {"9", R"("9")", R"(" 9 ")", R"("\t9\n")"})
    {
        const ToolAnswer answer = test.call("lookup_error_code", std::string(R"({"code":)") + code + "}");
        EXPECT_FALSE(answer.isError) << code;
        EXPECT_EQ(answer.text, "Error 9: meaning 9 (section 10)") << code;
        EXPECT_EQ(toCompactJson(answer.structured), R"({"found":true,"code":9,"meaning":"meaning 9","see_section":"10"})")
            << code;
    }
    const ToolAnswer unknown = test.call("lookup_error_code", R"({"code":77})");
    EXPECT_TRUE(unknown.isError);
    EXPECT_EQ(unknown.text, noSuchCode("77", "1", "53"));
    ASSERT_TRUE(unknown.structured.IsObject());
    EXPECT_FALSE(unknown.structured["found"].GetBool());
    // "known" holds every name of the table, "x" included, while the range in the message goes by
    // the numeric names, 1 to 53.
    EXPECT_EQ(unknown.structured["known"].Size(), 54u);
    EXPECT_STREQ(unknown.structured["known"][53].GetString(), "x");
    // The suggested query is a text although the code was sent as a number.
    EXPECT_STREQ(unknown.structured["search_docs_query"].GetString(), "77");
    // "09" is a key of its own.
    EXPECT_EQ(test.call("lookup_error_code", R"({"code":"09"})").text, noSuchCode("09", "1", "53"));
    // 1.5 is a JSON number but not an integer, so it gets the same refusal as the other types; so
    // does a call without arguments.
    for (const char* code : {"true", "null", "[9]", "{}", "1.5"})
    {
        const ToolAnswer refused = test.call("lookup_error_code", std::string(R"({"code":)") + code + "}");
        EXPECT_TRUE(refused.isError) << code;
        EXPECT_EQ(refused.text, "lookup_error_code requires 'code', an integer or a string.") << code;
    }
    EXPECT_EQ(test.call("lookup_error_code").text, "lookup_error_code requires 'code', an integer or a string.");
}

// Names are compared as text and turned into numbers just for the answer. "09" therefore finds its
// own entry beside "9" and still reports code 9, while 4294967296, which is 2 to the power 32,
// does not fit 32 bits and comes back as text.
TEST(DocLookups, ErrorCodeTablesOfOtherShapes)
{
    const struct
    {
        std::string codes;
        // The argument as raw JSON, so a row decides between a number and a quoted text.
        std::string code;
        std::string text;
        std::string structured;
    } cases[] = {
        // A table holding 0 reports it as the low end, wherever it stands; negative names count for neither end.
        {R"({"5":"five","-3":"minus three","0":"zero"})", "7", noSuchCode("7", "0", "5"), ""},
        {R"({"x":"y"})", "7", noSuchCode("7", "0", "0"), ""},
        {R"({"09":"oh nine","9":"nine"})", R"("09")", "Error 09: oh nine (section 10)",
            R"({"found":true,"code":9,"meaning":"oh nine","see_section":"10"})"},
        {R"({"-3":"minus three"})", "-3", "Error -3: minus three (section 10)",
            R"({"found":true,"code":-3,"meaning":"minus three","see_section":"10"})"},
        // A meaning that is not a text shows as its compact JSON; a name that is no 32-bit decimal integer
        // comes back as the text it is.
        {R"({"7":{"a":[1,2]}})", "7", R"(Error 7: {"a":[1,2]} (section 10))",
            R"({"found":true,"code":7,"meaning":"{\"a\":[1,2]}","see_section":"10"})"},
        {R"({"E1":"first"})", R"("E1")", "Error E1: first (section 10)",
            R"({"found":true,"code":"E1","meaning":"first","see_section":"10"})"},
        {R"({"4294967296":"big"})", "4294967296", "Error 4294967296: big (section 10)",
            R"({"found":true,"code":"4294967296","meaning":"big","see_section":"10"})"},
    };
    for (const auto& c : cases)
    {
        TemporaryDirectory corpus;
        writeCorpus(corpus, kOneSection, R"({"error_codes":)" + c.codes + "}");
        DocToolServer test(corpus.path().string());
        const ToolAnswer answer = test.call("lookup_error_code", R"({"code":)" + c.code + "}");
        EXPECT_EQ(answer.text, c.text) << c.codes;
        // An empty `structured` means that the row checks the message alone.
        if (!c.structured.empty())
        {
            EXPECT_EQ(toCompactJson(answer.structured), c.structured) << c.codes;
        }
    }
    // No "error_codes" object: nothing is known. No section titled for error codes: no pointer to one.
    TemporaryDirectory corpus;
    writeCorpus(corpus, R"([{"id":"1","title":"Other"}])", R"({"error_codes":[1]})");
    DocToolServer test(corpus.path().string());
    const ToolAnswer answer = test.call("lookup_error_code", R"({"code":1})");
    EXPECT_EQ(answer.text, noSuchCode("1", "0", "0"));
    // The table here is an array, so "known" is empty and the range in the message falls back to 0
    // to 0.
    EXPECT_EQ(toCompactJson(answer.structured), R"({"found":false,"known":[],"search_docs_query":"1"})");
    TemporaryDirectory unpointed;
    writeCorpus(unpointed, R"([{"id":"1","title":"Other"}])", R"({"error_codes":{"1":"one"}})");
    DocToolServer pointless(unpointed.path().string());
    const ToolAnswer found = pointless.call("lookup_error_code", R"({"code":1})");
    EXPECT_EQ(found.text, "Error 1: one");
    // Without a section titled for error codes, "see_section" is left out altogether, and the
    // message has no bracket at its end.
    EXPECT_EQ(toCompactJson(found.structured), R"({"found":true,"code":1,"meaning":"one"})");
}

// The arrays mix usable elements with a bare number, a bare text, an element without a name and
// one whose name is a number. Those must neither stop the search nor appear in the message's list
// of names.
TEST(DocLookups, CommandsAndFunctionsMatchTheirNameExactly)
{
    TemporaryDirectory corpus;
    writeCorpus(corpus, kOneSection,
        R"({"commands":[5,{"command":"load","flags":["--port",7,"--passphrase"],"section":"2.2","summary":"kept"},)"
        R"({"command":"flagtext","flags":"--port","section":"2.3"},{"command":"bare"},{"flags":[]},{"command":3}],)"
        R"("api_functions":["x",{"name":"tvxProgram","summary":"Programs a package.","section":"8.1"},{"name":"tvxBare"}]})");
    DocToolServer test(corpus.path().string());

    const ToolAnswer load = test.call("lookup_command", R"({"name":"load"})");
    EXPECT_FALSE(load.isError);
    EXPECT_EQ(load.text, "Command 'load' documented in section 2.2.\nFlags: --port --passphrase");
    // The structured answer is the corpus element unchanged, with the flag 7 and members the
    // message does not use. The message joins just the flags that are texts, so 7 is missing
    // there.
    EXPECT_EQ(toCompactJson(load.structured),
        R"({"command":"load","flags":["--port",7,"--passphrase"],"section":"2.2","summary":"kept"})");
    // Flags given as a text, and an element without section or flags: nothing where they would stand.
    EXPECT_EQ(test.call("lookup_command", R"({"name":"flagtext"})").text,
        "Command 'flagtext' documented in section 2.3.\nFlags: ");
    EXPECT_EQ(test.call("lookup_command", R"({"name":"bare"})").text, "Command 'bare' documented in section .\nFlags: ");

    // Case counts here, unlike in the section lookup, so "LOAD" is unknown. The two lists differ:
    // the message names the text commands, while "known" also passes on the 3.
    const ToolAnswer capitals = test.call("lookup_command", R"({"name":"LOAD"})");
    EXPECT_TRUE(capitals.isError);
    EXPECT_EQ(capitals.text, "No such command: LOAD\nKnown commands: load flagtext bare");
    EXPECT_EQ(toCompactJson(capitals.structured), R"({"found":false,"known":["load","flagtext","bare",3]})");
    // An empty name is refused like a missing one, instead of being looked up.
    for (const char* arguments : {R"({"name":""})", "{}"})
        EXPECT_EQ(test.call("lookup_command", arguments).text, "lookup_command requires a 'name'.");

    const ToolAnswer program = test.call("lookup_api_function", R"({"name":"tvxProgram"})");
    EXPECT_FALSE(program.isError);
    EXPECT_EQ(program.text, "API function 'tvxProgram' documented in section 8.1.\nSummary: Programs a package.");
    EXPECT_EQ(toCompactJson(program.structured), R"({"name":"tvxProgram","summary":"Programs a package.","section":"8.1"})");
    EXPECT_EQ(test.call("lookup_api_function", R"({"name":"tvxBare"})").text,
        "API function 'tvxBare' documented in section .\nSummary: ");
    const ToolAnswer unknown = test.call("lookup_api_function", R"({"name":"tvxprogram"})");
    EXPECT_TRUE(unknown.isError);
    // The message lists function names that are texts; the element "x" is no object and adds
    // nothing.
    EXPECT_EQ(unknown.text, "No such API function: tvxprogram\nKnown functions: tvxProgram tvxBare");
    EXPECT_EQ(test.call("lookup_api_function", "{}").text, "lookup_api_function requires a 'name'.");
}

// Damages a small valid corpus at random and asks the documentation tools about it. The content of
// an answer is left open, since a damaged corpus may give a hit, a miss or a load error. What must
// hold is the form: one line of JSON with one non-empty text.
TEST(DocLookups, SeededRandomCorporaGetClearAnswers)
{
    const std::string index = R"({"schema_version":1,"source":"docs","source_hash":"h","sections":[)"
                              R"({"id":"1","title":"Error codes","label":"error-codes","level":1,"path":[],"xrefs":["2"]},)"
                              R"({"id":"2","title":"load","level":2,"path":["tvx-cli"],"xrefs":[]}]})";
    const std::string structured = R"({"error_codes":{"1":"Failure.","2":"Usage."},)"
                                   R"("commands":[{"command":"load","flags":["--port"],"section":"2"}],)"
                                   R"("api_functions":[{"name":"tvxProgram","summary":"Programs.","section":"2"}]})";
    const std::string calls[][2] = {
        {"capabilities", "{}"},
        {"search_docs", R"({"query":"load error"})"},
        {"get_section", R"({"section_id":"1"})"},
        {"list_sections", "{}"},
        {"lookup_error_code", R"({"code":2})"},
        {"lookup_error_code", R"({"code":"77"})"},
        {"lookup_command", R"({"name":"load"})"},
        {"lookup_command", R"({"name":"nothing"})"},
        {"lookup_api_function", R"({"name":"tvxProgram"})"},
    };
    // The seed is fixed, so a failing round comes back when the same build runs again.
    std::mt19937 random(105);
    // Gives 0 to count - 1. `count` must not be 0, which the loop in `mutate` ensures by stopping
    // once the text is empty.
    const auto pick = [&](std::size_t count) { return std::size_t(random() % count); };
    const auto mutate = [&](std::string text) {
        // Makes one to six edits, fewer when erasing has used up the text.
        for (std::size_t edits = 1 + pick(6); edits > 0 && !text.empty(); --edits)
        {
            const std::size_t at = pick(text.size());
            switch (pick(4))
            {
            case 0:
                // The literal has 13 characters, mostly JSON punctuation; index 13 is its
                // terminating NUL, so a NUL byte can be put in as well.
                text[at] = "{}[]\",:0-1x\\ "[pick(14)];
                break;
            case 1:
                // erase() stops at the end of the text, so the count may reach past it.
                text.erase(at, 1 + pick(8));
                break;
            case 2:
                // Copies up to 23 bytes from elsewhere in the text, which can repeat members or
                // unbalance brackets.
                text.insert(at, text.substr(pick(text.size()), pick(24)));
                break;
            default:
                // Any byte value may come out, including ones that make the text invalid UTF-8.
                text[at] = char(random());
                break;
            }
        }
        return text;
    };
    for (int round = 0; round < 150; ++round)
    {
        TemporaryDirectory corpus;
        // The rounds go in threes: first both files are damaged, then just the index, then just
        // the structured document. Leaving one file intact lets the damage in the other be reached
        // instead of hiding behind a load error.
        writeBelow(corpus, "index.json", round % 3 == 2 ? index : mutate(index));
        writeBelow(corpus, "structured.json", round % 3 == 1 ? structured : mutate(structured));
        writeBelow(corpus, "sections/1.md", "# Error codes\n\n| Code | Meaning |\n");
        DocToolServer test(corpus.path().string());
        for (const auto& call : calls)
        {
            const std::string line = test.callLine(call[0], call[1]);
            ASSERT_TRUE(isOneJsonText(line)) << line;
            const ToolAnswer answer = readToolAnswer(line);
            // Fatal, because later calls add little once the form is broken; the message carries
            // the whole line needed to reproduce it.
            ASSERT_TRUE(answer.wellFormed) << call[0] << ": " << line;
            EXPECT_FALSE(answer.text.empty()) << call[0];
        }
    }
}

// The prompts work without a loaded corpus; the directory is left empty here. The listing marks
// "question" as required, yet a request without it is answered with a default text and not
// refused.
TEST(DocPrompt, TheQuestionFilledInOrTheDefault)
{
    TemporaryDirectory corpus;
    DocToolServer test(corpus.path().string());
    EXPECT_EQ(test.request(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})"),
        R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"using_torvex_docs","description":"Answer a Torvex )"
        R"(question using the server's indexed manual (search_docs then get_section), preferring the corpus over )"
        R"(prior knowledge.","arguments":[{"name":"question","description":"The Torvex question to answer from the )"
        R"(manual.","required":true}]}]}})");
    const auto prompt = [&](const std::string& params) {
        return test.request(R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":)" + params + "}");
    };
    // Builds the expected response line around `question`, which is pasted into JSON and so has to
    // be given in its escaped form. A question with quotes, such as say "hi", is passed with a
    // backslash before each quote.
    const auto answer = [](const std::string& question) {
        return R"({"jsonrpc":"2.0","id":2,"result":{"description":"Answer a Torvex question from the indexed manual.",)"
               R"("messages":[{"role":"user","content":{"type":"text","text":"Answer this Torvex question using the )"
               R"(torvex server's documentation tools, not prior knowledge: \")" +
               question +
               R"(\"\n\nSteps: call search_docs with a focused query, read the most relevant hit with get_section )"
               R"((follow xrefs if needed), and cite the section id(s). For an error code, command, or DLL API )"
               R"(function, use the matching lookup_* tool for an exact answer."}}]}})";
    };
    EXPECT_EQ(prompt(R"({"name":"using_torvex_docs","arguments":{"question":"How do I load a package?"}})"),
        answer("How do I load a package?"));
    // Put in as given: quotes and all.
    EXPECT_EQ(prompt(R"({"name":"using_torvex_docs","arguments":{"question":"say \"hi\""}})"), answer(R"(say \"hi\")"));
    // An empty question is still a text and is kept; the default is for one that is missing, is no
    // text, or has "arguments" that are no object.
    EXPECT_EQ(prompt(R"({"name":"using_torvex_docs","arguments":{"question":""}})"), answer(""));
    for (const char* params : {R"({"name":"using_torvex_docs"})", R"({"name":"using_torvex_docs","arguments":{"question":5}})",
             R"({"name":"using_torvex_docs","arguments":"question"})"})
        EXPECT_EQ(prompt(params), answer("the user's Torvex question")) << params;
    // Prompt names are compared with case. A name of another type or no name at all gives the same
    // error as an unknown one.
    for (const char* params : {R"({"name":"Using_torvex_docs"})", R"({"name":5})", "{}"})
        EXPECT_EQ(prompt(params), errorReply("2", -32602, "Unknown prompt")) << params;
}

TEST(DocResources, SectionsByUriAndTheRefusals)
{
    TemporaryDirectory corpus;
    writeCorpus(corpus, R"([{"id":"4.7.1","title":"Erasing"},{"id":"5","title":"Five"}])", "",
        {{"4.7.1", "# Erasing\n"}, {"5", "five"}});
    DocToolServer test(corpus.path().string());
    // Requests carry id 3, which is why the expected error replies below are built with "3".
    const auto read = [&](const std::string& params) {
        return test.request(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":)" + params + "}");
    };
    EXPECT_EQ(test.request(R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list"})"),
        R"({"jsonrpc":"2.0","id":3,"result":{"resourceTemplates":[{"uriTemplate":"torvex://section/{id}","name":)"
        R"("manual-section","description":"A Torvex manual section by id (e.g. torvex://section/4.7.1). Ids come )"
        R"(from search_docs or list_sections.","mimeType":"text/markdown"}]}})");
    EXPECT_EQ(read(R"({"uri":"torvex://section/4.7.1"})"),
        R"({"jsonrpc":"2.0","id":3,"result":{"contents":[{"uri":"torvex://section/4.7.1","mimeType":"text/markdown",)"
        R"("text":"# Erasing\n"}]}})");
    // The URI comes back as it was asked for, not as the section's id.
    EXPECT_EQ(read(R"({"uri":"torvex://section/FIV"})"),
        R"({"jsonrpc":"2.0","id":3,"result":{"contents":[{"uri":"torvex://section/FIV","mimeType":"text/markdown",)"
        R"("text":"five"}]}})");
    // Two codes separate two situations: -32002 for an acceptable URI with nothing behind it, and
    // -32602 for a URI or parameter that is refused as such. The scheme is matched with case. A
    // reference name may not be empty or hold a slash, two dots in a row or a NUL, so "a..b.md" is
    // refused although it would stay in its directory.
    const struct
    {
        const char* params;
        int code;
        const char* message;
    } refusals[] = {
        {R"({"uri":"torvex://section/nothing"})", -32002, "Resource not found"},
        {R"({"uri":3})", -32602, "Invalid params: missing uri"},
        {"{}", -32602, "Invalid params: missing uri"},
        {R"({"uri":"file:///etc/passwd"})", -32602, "Unknown resource uri"},
        {R"({"uri":"Torvex://section/5"})", -32602, "Unknown resource uri"},
        {R"({"uri":"torvex://reference/../x.md"})", -32602, "Invalid resource name"},
        {R"({"uri":"torvex://reference/sub/x.md"})", -32602, "Invalid resource name"},
        {R"({"uri":"torvex://reference/"})", -32602, "Invalid resource name"},
        {R"({"uri":"torvex://reference/a..b.md"})", -32602, "Invalid resource name"},
        {R"({"uri":"torvex://reference/a.md\u0000x"})", -32602, "Invalid resource name"},
        {R"({"uri":"torvex://reference/no-such-file-i105.md"})", -32002, "Resource not found"},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(read(refusal.params), errorReply("3", refusal.code, refusal.message)) << refusal.params;

    // With no index.json there are no sections to find; the reply is the same as for an unknown id
    // and does not mention the failed load.
    TemporaryDirectory empty;
    DocToolServer unloaded(empty.path().string());
    EXPECT_EQ(unloaded.request(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"torvex://section/1"}})"),
        errorReply("3", -32002, "Resource not found"));
}

} // namespace agent_test
