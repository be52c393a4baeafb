// The documentation index over corpora the tests write: load errors, section records, the term index and
// its scores, snippets, lookup and listing, and section ids that would name a file outside the corpus.
#include "AgentTestFiles.h"

#include "image/JsonParse.h"
#include "torvex/agent/DocIndex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace agent_test {

namespace {

// {"schema_version":1,"sections":[...]} with one {"id","title"} element per pair.
std::string indexOf(const std::vector<std::pair<std::string, std::string>>& sections)
{
    // Ids and titles go in unescaped, so a quote or backslash in one would break the JSON. The
    // comma depends on what is already collected: none before the first element, one before each
    // later one.
    std::string elements;
    for (const auto& [id, title] : sections)
        elements += (elements.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","title":")" + title + "\"}";
    return R"({"schema_version":1,"sections":[)" + elements + "]}";
}

// The ids of a listing or of search hits, in their order and with repeats kept, so that a
// comparison checks ranking as well as content. An element without a text "id" would trip a
// rapidjson assertion.
std::vector<std::string> ids(const rapidjson::Value& array)
{
    std::vector<std::string> found;
    for (const auto& element : array.GetArray())
        found.emplace_back(element["id"].GetString(), element["id"].GetStringLength());
    return found;
}

// The member has to exist and be a text. Its stored length is used, so a NUL inside the text would
// not cut it short.
std::string memberText(const rapidjson::Value& object, const char* name)
{
    return std::string(object[name].GetString(), object[name].GetStringLength());
}

} // namespace

// Each case gets a fresh directory, so no file of an earlier case is left behind. In the first
// parse error the text is 20 bytes long and offset 20 is its end; in the second, offset 34 is the
// closing brace after a trailing comma. The version must be the integer 1: the text "1" and the
// number 1.0 count as a mismatch.
TEST(DocIndex, LoadErrors)
{
    const struct
    {
        const char* index; // nullptr: no index.json
        std::string error;
    } cases[] = {
        {nullptr, "corpus index.json not found"},
        {"{\"schema_version\":1,", "corpus index.json parse error: Missing a name for object member at offset 20"},
        {R"({"schema_version":1,"sections":[],})", "corpus index.json parse error: Missing a name for object member at offset 34"},
        {"[]", "corpus index.json is not an object"},
        {R"({"sections":[]})", "corpus schema mismatch; regenerate with doc/regen.sh"},
        {R"({"schema_version":2,"sections":[]})", "corpus schema mismatch; regenerate with doc/regen.sh"},
        {R"({"schema_version":"1","sections":[]})", "corpus schema mismatch; regenerate with doc/regen.sh"},
        {R"({"schema_version":1.0,"sections":[]})", "corpus schema mismatch; regenerate with doc/regen.sh"},
        {R"({"schema_version":1})", "corpus index.json has no sections array"},
        {R"({"schema_version":1,"sections":{}})", "corpus index.json has no sections array"},
    };
    for (const auto& c : cases)
    {
        TemporaryDirectory corpus;
        if (c.index)
            writeBelow(corpus, "index.json", c.index);
        const agent::DocIndex index(corpus.path().string());
        EXPECT_FALSE(index.loaded()) << c.error;
        EXPECT_EQ(index.loadError(), c.error);
        // A failed load still leaves an index that can be asked: it has no sections, and a search
        // gives an empty array.
        EXPECT_TRUE(index.sections().empty());
        EXPECT_EQ(index.search("anything", 5).Size(), 0u);
    }
    // Deeper than 32 levels, or not UTF-8: refused as parse errors too.
    TemporaryDirectory corpus;
    // The outer object is one level and the 32 arrays inside it make 33, one above the limit.
    writeBelow(corpus, "index.json", R"({"schema_version":1,"sections":[],"x":)" + std::string(32, '[') + std::string(32, ']') + "}");
    EXPECT_EQ(agent::DocIndex(corpus.path().string()).loadError(), "corpus index.json parse error: the text nests deeper than 32 levels");
    // Replaces the same index.json; the next DocIndex reads it anew. The byte 0xFF cannot occur in
    // UTF-8.
    writeBelow(corpus, "index.json", "{\"schema_version\":1,\"sections\":[],\"source\":\"\xff\"}");
    EXPECT_EQ(agent::DocIndex(corpus.path().string()).loadError(),
        "corpus index.json parse error: the text holds a string that is not valid UTF-8");
}

// Two kinds of bad input are told apart. An element that is no object, or has no id or an empty
// one, is dropped, which leaves 2 of the 5. A member of the wrong type in a usable element takes
// its default, and a wrong entry inside "path" or "xrefs" is left out while its neighbours stay.
TEST(DocIndex, SectionRecordsTakeTheirDefaultsAndBadElementsAreSkipped)
{
    TemporaryDirectory corpus;
    writeBelow(corpus, "index.json", R"({"schema_version":1,"source":"manual.md","source_hash":7,"sections":[
        5, {"title":"no id"}, {"id":"","title":"empty id"},
        {"id":"1","title":"One","label":"L1","level":3,"path":["Top",4,"One"],"xrefs":["2",null,"3"],"extra":true},
        {"id":"2","title":9,"label":[],"level":"2","path":"Top","xrefs":{}}]})");
    writeBelow(corpus, "structured.json", R"({"error_codes":{"1":"Flash erase failed"}})");
    const agent::DocIndex index(corpus.path().string());
    ASSERT_TRUE(index.loaded()) << index.loadError();
    EXPECT_EQ(index.source(), "manual.md");
    // The number 7 is not converted to text; a hash that is no text counts as missing.
    EXPECT_EQ(index.sourceHash(), "");
    ASSERT_EQ(index.sections().size(), 2u);
    const agent::DocSection& one = index.sections()[0];
    EXPECT_EQ(one.id, "1");
    EXPECT_EQ(one.title, "One");
    EXPECT_EQ(one.label, "L1");
    EXPECT_EQ(one.level, 3);
    EXPECT_EQ(one.path, (std::vector<std::string>{"Top", "One"}));
    EXPECT_EQ(one.xrefs, (std::vector<std::string>{"2", "3"}));
    const agent::DocSection& two = index.sections()[1];
    EXPECT_EQ(two.title, "");
    EXPECT_EQ(two.label, "");
    // The level "2" is a text, so the default of 1 stands.
    EXPECT_EQ(two.level, 1);
    EXPECT_TRUE(two.path.empty());
    EXPECT_TRUE(two.xrefs.empty());
    EXPECT_EQ(toCompactJson(index.structured()), R"({"error_codes":{"1":"Flash erase failed"}})");

    // No body file: the section is found by its title, with an empty body.
    rapidjson::Document section;
    // "one" is no id here; it matches the title "One" without regard to case.
    ASSERT_TRUE(index.getSection("one", section));
    EXPECT_EQ(toCompactJson(section),
        R"({"id":"1","title":"One","path":["Top","One"],"label":"L1","level":3,"xrefs":["2","3"],"body":""})");
}

// structured.json is optional: when it cannot be parsed, structured() is null and the index still
// counts as loaded. An empty sections array is a valid corpus too, whose listings and searches
// give empty arrays.
TEST(DocIndex, AnUnreadableStructuredDocumentIsNoLoadError)
{
    TemporaryDirectory corpus;
    writeBelow(corpus, "index.json", R"({"schema_version":1,"sections":[]})");
    writeBelow(corpus, "structured.json", "{broken");
    const agent::DocIndex index(corpus.path().string());
    EXPECT_TRUE(index.loaded());
    EXPECT_TRUE(index.structured().IsNull());
    EXPECT_EQ(index.search("x", 3).Size(), 0u);
    EXPECT_EQ(index.listSections("").Size(), 0u);
}

// Body files are named by id, so both records with id 3.1 share one body and both are hits.
// Listing and search keep the two records, while a lookup by id ends at the later one.
TEST(DocIndex, RepeatedIdsAreBothListedAndTheLastIsTheOneById)
{
    TemporaryDirectory corpus;
    writeBelow(corpus, "index.json", indexOf({{"3.1", "First copy"}, {"3.2", "Other"}, {"3.1", "Second copy"}}));
    writeBelow(corpus, "sections/3.1.md", "shared flash text");
    const agent::DocIndex index(corpus.path().string());
    EXPECT_EQ(ids(index.listSections("3.")), (std::vector<std::string>{"3.1", "3.2", "3.1"}));
    const rapidjson::Document hits = index.search("flash", 10);
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"3.1", "3.1"}));
    rapidjson::Document section;
    ASSERT_TRUE(index.getSection("3.1", section));
    EXPECT_EQ(memberText(section, "title"), "Second copy");
    EXPECT_EQ(memberText(section, "body"), "shared flash text");
}

// A term scores (ln tf + 1) x ln(N / (df + 1) + 1), rounded to two decimals. With N = 10 sections
// and df = 2, the second factor is ln(4.33) = 1.466. Three occurrences give 2.099 x 1.466 = 3.08,
// a single one gives 1.47.
TEST(DocIndex, ScoresFollowTheTermWeights)
{
    // Ten sections; "flash" in two of them, three times in the first.
    std::vector<std::pair<std::string, std::string>> sections;
    for (int i = 0; i < 10; ++i)
        sections.emplace_back("s" + std::to_string(i), "Section " + std::to_string(i));
    TemporaryDirectory corpus;
    writeBelow(corpus, "index.json", indexOf(sections));
    writeBelow(corpus, "sections/s0.md", "flash flash flash");
    writeBelow(corpus, "sections/s4.md", "Flash once, and erase.");
    const agent::DocIndex index(corpus.path().string());
    const rapidjson::Document hits = index.search("flash", 5);
    // Checked fatally before hits[0] and hits[1] are used, as rapidjson asserts on an index past
    // the end.
    ASSERT_EQ(ids(hits), (std::vector<std::string>{"s0", "s4"}));
    EXPECT_EQ(hits[0]["score"].GetDouble(), 3.08); // (ln 3 + 1) x ln(10/3 + 1)
    EXPECT_EQ(hits[1]["score"].GetDouble(), std::floor(100 * std::log(10.0 / 3 + 1) + 0.5) / 100);
    EXPECT_EQ(toCompactJson(hits[0]), R"({"id":"s0","title":"Section 0","path":[],"score":3.08,"snippet":"flash flash flash"})");

    // Terms are lowered and each counts once.
    EXPECT_EQ(toCompactJson(index.search("Flash Erase", 5)), toCompactJson(index.search("flash erase flash", 5)));
    // No terms, no hits.
    EXPECT_EQ(index.search("--", 5).Size(), 0u);
    EXPECT_EQ(index.search("", 5).Size(), 0u);
    // top_k of zero or below gives one hit; above the hits, all of them.
    EXPECT_EQ(ids(index.search("flash", 0)), (std::vector<std::string>{"s0"}));
    EXPECT_EQ(ids(index.search("flash", -5)), (std::vector<std::string>{"s0"}));
    EXPECT_EQ(index.search("flash", 100).Size(), 2u);
    // Each section holds its number once, in its title: tf 3 for "3", and "section" in all ten.
    const rapidjson::Document titled = index.search("3", 5);
    ASSERT_EQ(ids(titled), (std::vector<std::string>{"s3"}));
    // A word in the title counts as three occurrences. With df = 1 the score is 2.099 x ln 6 =
    // 3.76.
    EXPECT_EQ(titled[0]["score"].GetDouble(), std::floor(100 * (std::log(3.0) + 1) * std::log(10.0 / 2 + 1) + 0.5) / 100);
    // Equal scores keep index order.
    EXPECT_EQ(ids(index.search("section", 3)), (std::vector<std::string>{"s0", "s1", "s2"}));
}

// The window is 240 bytes long and starts 80 bytes before the first hit, or at byte 0 when the hit
// is nearer to the start. An ellipsis marks a side where text was cut off and comes on top of the
// 240 bytes.
TEST(DocIndex, SnippetsAroundTheFirstHit)
{
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string filler(300, 'a');
    // Overwrites four bytes at `hit`, so the text keeps its length and window positions can be
    // worked out from the arguments. `hit` plus 4 must not pass `length`.
    const auto body = [&](std::size_t hit, std::size_t length) {
        std::string text = filler.substr(0, length);
        text.replace(hit, 4, "KEYW");
        return text;
    };
    // Terms are given in lower case, as tokenize() makes them, while the body holds "KEYW"; the
    // snippet must find the hit and still show the original capitals.
    const std::vector<std::string> terms{"keyw"};
    // A hit at byte 80: the window starts at byte 0, without a leading ellipsis.
    EXPECT_EQ(agent::DocIndex::makeSnippet(body(80, 300), terms), body(80, 300).substr(0, 240) + ellipsis);
    // At byte 81 it starts at byte 1.
    EXPECT_EQ(agent::DocIndex::makeSnippet(body(81, 300), terms), ellipsis + body(81, 300).substr(1, 240) + ellipsis);
    // At byte 10 of 100 bytes: the whole text.
    EXPECT_EQ(agent::DocIndex::makeSnippet(body(10, 100), terms), body(10, 100));
    // The hit is any substring of the lowered text, whichever term comes first.
    EXPECT_EQ(agent::DocIndex::makeSnippet("xxKEYWORDyy zz", {"zz", "keyw"}), "xxKEYWORDyy zz");
    // Without a hit: 240 bytes whole, 241 cut with an ellipsis.
    EXPECT_EQ(agent::DocIndex::makeSnippet(filler.substr(0, 240), {"zz"}), filler.substr(0, 240));
    // Having no terms is handled like having no hit: the snippet is taken from the start of the
    // text.
    EXPECT_EQ(agent::DocIndex::makeSnippet(filler.substr(0, 241), {}), filler.substr(0, 240) + ellipsis);
    // White space folds to single blanks and leaves both ends.
    EXPECT_EQ(agent::DocIndex::makeSnippet("  first\n\n\tsecond \r\n", {}), "first second");
    // A blank at an edge of the window is left out.
    const std::string spaced = std::string(100, 'b') + " " + std::string(79, 'c') + "KEYW" + std::string(200, 'd');
    // The hit stands at 100 + 1 + 79 = 180, so the window starts at byte 100, which is the blank.
    // Trimming it leaves 239 bytes from byte 101 on, and the ellipsis still stands in front.
    EXPECT_EQ(agent::DocIndex::makeSnippet(spaced, terms), ellipsis + spaced.substr(101, 239) + ellipsis);
}

// Terms are runs of ASCII letters and digits, lowered. An underscore, a hyphen and a dot separate,
// and so do the bytes of a non-ASCII letter, which is why only "t" is left of the accented word.
// Single characters are kept as terms.
TEST(DocIndex, Tokens)
{
    EXPECT_EQ(agent::DocIndex::tokenize("Flash_Erase-2 x.y \xC3\xA9t\xC3\xA9 ABC9"),
        (std::vector<std::string>{"flash", "erase", "2", "x", "y", "t", "abc9"}));
    EXPECT_TRUE(agent::DocIndex::tokenize("--").empty());
}

// The sections are ordered so that the rules disagree: "14.7" contains "4.7" and stands before it,
// and "10.flash" has the word in its id but comes after a title that holds it.
TEST(DocIndex, FindingAndListingSections)
{
    TemporaryDirectory corpus;
    writeBelow(corpus, "index.json",
        indexOf({{"14.7", "Later chapter"}, {"4.7.1", "Erasing FLASH sectors"}, {"4.7", "Flash"}, {"4.70", "Seventy"},
            {"9", "Nine"}, {"10.flash", "Ten"}}));
    const agent::DocIndex index(corpus.path().string());
    // Exact id first, though an earlier id contains the query.
    EXPECT_EQ(index.findSection("4.7")->id, "4.7");
    // Otherwise the first whose id, then title, holds it in any case; id and title of one section are
    // looked at before the next section.
    EXPECT_EQ(index.findSection("FLASH")->id, "4.7.1");
    EXPECT_EQ(index.findSection("later")->id, "14.7");
    // The empty text is contained in every id, so the first section is the match.
    EXPECT_EQ(index.findSection("")->id, "14.7");
    EXPECT_EQ(index.findSection("nothing such"), nullptr);
    // Starts as an object because a default Document is null; the check after the failed call can
    // then show that the output was left alone.
    rapidjson::Document unchanged(rapidjson::kObjectType);
    EXPECT_FALSE(index.getSection("nothing such", unchanged));
    EXPECT_TRUE(unchanged.IsObject());
    // Listing filters by the start of the id, unlike findSection: "14.7" is out although it
    // contains the text, and "4.70" is in because the comparison is by characters and not by
    // dotted parts.
    EXPECT_EQ(ids(index.listSections("4.7")), (std::vector<std::string>{"4.7.1", "4.7", "4.70"}));
    EXPECT_EQ(ids(index.listSections("")).size(), 6u);
    // A listing entry has neither "label" nor "xrefs" nor a body, in contrast to what getSection
    // gives.
    EXPECT_EQ(toCompactJson(index.listSections("9")), R"([{"id":"9","title":"Nine","path":[],"level":1}])");
}

// The files with secret words lie where a plain join of directory, id and ".md" would lead. "../x"
// gives corpus/x.md and "../../y" gives y.md in the root, which is why the corpus sits one
// directory down. A path cut at the NUL would name sections/n.
TEST(DocIndex, SectionIdsReadNothingOutsideTheSectionsDirectory)
{
    TemporaryDirectory root;
    const std::string corpusDirectory = root.path().string() + "/corpus";
    writeBelow(root, "corpus/index.json",
        R"({"schema_version":1,"sections":[{"id":"../x","title":"Up one"},{"id":"../../y","title":"Up two"},)"
        R"({"id":"a/b","title":"Below"},{"id":"n\u0000ul","title":"With a NUL"},{"id":"plain","title":"Plain"}]})");
    writeBelow(root, "corpus/x.md", "secretone");
    writeBelow(root, "y.md", "secrettwo");
    writeBelow(root, "corpus/sections/a/b.md", "secretthree");
    writeBelow(root, "corpus/sections/n", "secretfour");
    writeBelow(root, "corpus/sections/plain.md", "visible words");
    const agent::DocIndex index(corpusDirectory);
    ASSERT_TRUE(index.loaded());
    // The records stay in the index; what such an id loses is its body.
    EXPECT_EQ(index.sections().size(), 5u);
    for (const char* secret : {"secretone", "secrettwo", "secretthree", "secretfour"})
        EXPECT_EQ(index.search(secret, 5).Size(), 0u) << secret;
    for (const agent::DocSection& section : index.sections())
    {
        if (section.id != "plain")
        {
            EXPECT_EQ(index.loadBody(section), "") << section.title;
        }
    }
    rapidjson::Document section;
    // The lookup itself succeeds for these ids, with an empty body, so a caller cannot take true
    // to mean that a file was read.
    ASSERT_TRUE(index.getSection("../x", section));
    EXPECT_EQ(memberText(section, "title"), "Up one");
    EXPECT_EQ(memberText(section, "body"), "");
    ASSERT_TRUE(index.getSection("a/b", section));
    EXPECT_EQ(memberText(section, "body"), "");
    // The counterpart to the checks above: an ordinary id in the same corpus still has its body
    // read and indexed.
    EXPECT_EQ(ids(index.search("visible", 5)), (std::vector<std::string>{"plain"}));
}

// Terms are counted once, when the index is built, while bodies for sections and snippets come
// from the file at the time of the call. A file changed in between is therefore found by its old
// words and shown with its new ones.
TEST(DocIndex, BodiesAreReadAgainAtEachUse)
{
    TemporaryDirectory corpus;
    writeBelow(corpus, "index.json", indexOf({{"1", "One"}}));
    writeBelow(corpus, "sections/1.md", "old words");
    const agent::DocIndex index(corpus.path().string());
    writeBelow(corpus, "sections/1.md", "new words");
    rapidjson::Document section;
    ASSERT_TRUE(index.getSection("1", section));
    EXPECT_EQ(memberText(section, "body"), "new words");
    // The scores keep the old text.
    EXPECT_EQ(index.search("new", 5).Size(), 0u);
    EXPECT_EQ(memberText(index.search("old", 5)[0], "snippet"), "new words");
}

TEST(DocIndex, TheCorpusDirectoryComesFromTheEnvironmentOrBesideTheProgram)
{
    const char* saved = std::getenv("TORVEX_DOCS_CORPUS_DIR");
    // Copied before the first setenv, after which the pointer from getenv may no longer be valid.
    // From there on `saved` serves just as a flag for whether the variable was set.
    const std::string previous = saved ? saved : "";
    ::setenv("TORVEX_DOCS_CORPUS_DIR", "/some/corpus", 1);
    EXPECT_EQ(agent::corpusDir(), "/some/corpus");
    ::setenv("TORVEX_DOCS_CORPUS_DIR", "", 1);
    // A variable set to the empty text counts as unset, so the directory falls back to _corpus
    // below the reference directory.
    EXPECT_EQ(agent::corpusDir(), agent::referenceDir() + "/_corpus");
    // The expected ending is 26 bytes long, 16 for the first part and 10 for "/reference". What
    // stands before it depends on where the program lies.
    EXPECT_EQ(agent::referenceDir().substr(agent::referenceDir().size() - 26), "/tvx-agent-share/reference");
    // The checks above are all non-fatal, so this restore is reached even when one fails; an
    // ASSERT would return first and leave the variable changed for later tests.
    if (saved)
        ::setenv("TORVEX_DOCS_CORPUS_DIR", previous.c_str(), 1);
    else
        ::unsetenv("TORVEX_DOCS_CORPUS_DIR");
}

} // namespace agent_test
