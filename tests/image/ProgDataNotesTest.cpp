/*
 * Exercises the notes of an image and the text it reports: lookup by index, JSON definitions found
 * and replaced inside notes, the printed map and summary, and the binary comparison. Notes go in
 * through addNote and keep their order, which matters because getDefinition and the banner in
 * getInfo take the first note that defines the member. Output is compared as exact text, so a
 * change of wording, number base or line order in the image class shows up here.
 */
#include "image/ProgData.h"

#include "ProgDataTestUtil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(ProgDataNotes, NotesByIndex)
{
    ProgData image(true, 1);
    EXPECT_TRUE(image.addNote(std::string("text")));
    // The byte list holds an embedded zero and must come back with all three characters. The
    // expected string is built with an explicit length of 3, because a plain literal would end
    // after the first character.
    EXPECT_TRUE(image.addNote(std::vector<uint8_t>{'a', 0, 'b'}));
    EXPECT_EQ(image.getNoteAsString(0), "text");
    EXPECT_EQ(image.getNoteAsString(1), std::string("a\0b", 3));
    EXPECT_EQ(image.getNoteAsString(-1), "");
    EXPECT_EQ(image.getNoteAsString(2), "");
}

TEST(ProgDataNotes, DefinitionsAreFoundByTopLevelMemberOnly)
{
    ProgData image(true, 1);
    // The notes up to the one with "chip" must all be passed over in the search for "global": raw
    // bytes, a number, a bare string, an array, two objects in a row, broken nesting and an object
    // without that member.
    image.addNote(std::string("\x7f" "ELF raw note bytes"));
    image.addNote(std::string("42"));
    image.addNote(std::string("\"global\""));
    image.addNote(std::string("[{\"global\":1}]"));
    image.addNote(std::string("{\"global\":1}{\"global\":2}"));
    // 100000 open braces could exhaust the stack of a parser that recurses without a depth limit,
    // so this note checks that the lookup survives it as well as rejecting it.
    image.addNote(std::string(100000, '{') + "\"global\":1" + std::string(100000, '}'));
    image.addNote(std::string("{\"chip\":{}}"));
    // The outer blanks must survive, since getDefinition returns the whole note as stored rather
    // than a reprinted object. "x" sits one level down and is therefore not found.
    const std::string global = " {\"global\": {\"x\": 1}} ";
    image.addNote(global);
    image.addNote(std::string("{\"global\":\"later\"}"));

    EXPECT_EQ(image.getDefinition("global"), global);
    EXPECT_EQ(image.getDefinition("chip"), "{\"chip\":{}}");
    EXPECT_EQ(image.getDefinition("x"), "");
    EXPECT_EQ(image.getDefinition("Global"), "");
    EXPECT_EQ(ProgData(true, 1).getDefinition("global"), "");
}

TEST(ProgDataNotes, ReplaceDefinitionMovesTheLastMemberAndCompacts)
{
    ProgData image(true, 1);
    image.addNote(std::string("other"));
    image.addNote(std::string("{ \"a\" : 1,\n  \"b\" : 2, \"c\" : 3 }"));
    // The last member takes the place of the replaced one, and the new value goes to the end: a,
    // b, c becomes c, b, a. Only "a" is taken from the new definition, so "x" is dropped.
    EXPECT_TRUE(image.replaceDefinition("a", "{\"a\": [7], \"x\": 0}"));
    EXPECT_EQ(image.getNoteAsString(1), "{\"c\":3,\"b\":2,\"a\":[7]}");
    EXPECT_EQ(image.getNoteAsString(0), "other");

    // Replacing the last member keeps the order of the others.
    EXPECT_TRUE(image.replaceDefinition("a", "{\"a\": {\"k\": \"v\"}}"));
    EXPECT_EQ(image.getNoteAsString(1), "{\"c\":3,\"b\":2,\"a\":{\"k\":\"v\"}}");
}

TEST(ProgDataNotes, ReplaceDefinitionRefusals)
{
    ProgData image(true, 1);
    const std::string note = "{\"a\":1, \"b\":2}";
    image.addNote(note);
    struct Case
    {
        const char* name;
        std::string member;
        std::string definition;
        std::string printed;
    } cases[] = {
        {"no such definition", "z", "{\"z\":1}", ""},
        {"not JSON", "a", "{\"a\":", "Invalid new definition."},
        {"nested too deeply", "a", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "Invalid new definition."},
        {"lacks the member", "a", "{\"b\":5}", ""},
        {"not an object", "a", "[{\"a\":5}]", ""},
    };
    // Only a definition that fails to parse prints a message; the other refusals are silent. All
    // cases share one image, so the note is checked after each of them.
    for (const Case& c : cases)
    {
        CaptureStdout();
        EXPECT_FALSE(image.replaceDefinition(c.member, c.definition)) << c.name;
        EXPECT_EQ(GetCapturedStdout(), c.printed) << c.name;
        EXPECT_EQ(image.getNoteAsString(0), note) << c.name;
    }
}

TEST(ProgDataNotes, PrintAllWithLoaderInModeTen)
{
    ProgData loader(false, 2);
    loader.mStartAddress = 0xABCD;
    // Six bytes at two per unit give the length 0x3 in the expected map. The loader's map is
    // printed ahead of the image's own.
    ASSERT_TRUE(loader.addSegment(0x40, counting(6)));
    loader.addNote(std::string("kernel"));

    ProgData image(true, 1);
    image.mStartAddress = 0x8000;
    ASSERT_TRUE(image.addSegment(0x8000, counting(0x1A)));
    ASSERT_TRUE(image.addSegment(0x9000, counting(1)));
    image.addNote(std::string("{\"banner\":\"Hi\"}"));
    image.addLoader(loader);

    const std::string expected = "ProgData Map:\n"
                                 "- LAU in bytes: 2\n"
                                 "- Big Endian\n"
                                 "- Start-Address: 0xabcd\n"
                                 "- Address: 0x40 Length [lau]: 0x3\n"
                                 "Note: kernel\n"
                                 "ProgData Map:\n"
                                 "- LAU in bytes: 1\n"
                                 "- Little Endian\n"
                                 "- Start-Address: 0x8000\n"
                                 "- Address: 0x8000 Length [lau]: 0x1a\n"
                                 "- Address: 0x9000 Length [lau]: 0x1\n"
                                 "Note: {\"banner\":\"Hi\"}\n";

    std::ostringstream out;
    // The stream starts in uppercase hex, yet the expected text has lowercase 0xabcd and decimal
    // counts, so printAll has to set base and case itself.
    out << std::hex << std::uppercase;
    image.printAll(out, 10);
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(image.getInfo(10), expected);

    out.str("");
    out << std::nouppercase << 255;
    EXPECT_EQ(out.str(), "255"); // left in decimal
}

TEST(ProgDataNotes, Summary)
{
    ProgData image(false, 2);
    // 0x20 bytes at two per unit are reported as 0x10 units.
    ASSERT_TRUE(image.addSegment(0xA0, counting(0x20)));
    EXPECT_EQ(image.getInfo(1), "- Data at address 0xa0, length = 0x10\n"
                                "- Format: Big Endian\n"
                                "- LAU in bytes: 2\n");

    image.addNote(std::string("{\"banner\":\"\"}"));
    EXPECT_EQ(image.getInfo(0).find("- Data"), 0u) << "an empty banner prints nothing";

    ProgData withBanner(true, 1);
    withBanner.addNote(std::string("{\"banner\":5}"));
    withBanner.addNote(std::string("{\"banner\":\"Device X\"}"));
    EXPECT_EQ(withBanner.getInfo(1), "- Format: Little Endian\n- LAU in bytes: 1\n")
        << "only the first banner definition counts, and its member must be a string";
    // With the numeric banner gone, the string banner becomes the first definition and is printed.
    // There is no data line because the image has no segments.
    withBanner.mNotes.erase(withBanner.mNotes.begin());
    EXPECT_EQ(withBanner.getInfo(1), "Device X\n- Format: Little Endian\n- LAU in bytes: 1\n");
}

TEST(ProgDataNotes, CompareBinary)
{
    struct Case
    {
        const char* name;
        ProgData own;
        ProgData other;
        bool equal;
        std::string report;
    };
    ProgData erasedByte(true, 1);
    ASSERT_TRUE(erasedByte.addSegment(0x10, std::vector<uint8_t>{0xFF}));
    // getVal reads a missing word as 0xFFFFFFFF but this stored one as 0xFFFF, so the comparison
    // has to treat the two as equal.
    ProgData erasedWord(true, 2);
    ASSERT_TRUE(erasedWord.addSegment(0x10, std::vector<uint8_t>{0xFF, 0xFF}));
    ProgData changed = makeImage(1, {{0x10, 4}});
    // Offset 2 in the segment at 0x10 is address 0x12, which held 3. The report names the other
    // image's value first: 0xa0 versus 0x3.
    changed.mSegments[0x10][2] = 0xA0;

    // makeImage keeps counting across segments, so one segment of four bytes and two of two hold
    // the same 1, 2, 3, 4. The erased word case also mixes byte orders, which do not affect the
    // result.
    Case cases[] = {
        {"absent byte equals erased", ProgData(true, 1), erasedByte, true, "Binary data matches.\n"},
        {"and the other way round", erasedByte, ProgData(true, 1), true, "Binary data matches.\n"},
        {"absent word equals erased", erasedWord, ProgData(false, 2), true, "Binary data matches.\n"},
        {"same data in other segments", makeImage(1, {{0x10, 4}}), makeImage(1, {{0x10, 2}, {0x12, 2}}), true,
         "Binary data matches.\n"},
        {"differing byte", makeImage(1, {{0x10, 4}}), changed, false,
         "Binary data mismatch at: 0x12 0xa0 versus 0x3\n"},
        {"unit only in own image", makeImage(2, {{0x10, 2}}), ProgData(true, 2), false,
         "Binary data mismatch at: 0x10 0xffff versus 0x102\n"},
        {"unit sizes differ", ProgData(true, 1), ProgData(true, 2), false, "Architecture does not match.\n"},
    };
    for (Case& c : cases)
    {
        std::ostringstream report;
        // Starting from the opposite value makes the check fail if compareBinary returns without
        // setting its output argument.
        bool equal = !c.equal;
        EXPECT_EQ(c.own.compareBinary(c.other, equal, report), c.equal) << c.name;
        EXPECT_EQ(equal, c.equal) << c.name;
        EXPECT_EQ(report.str(), c.report) << c.name;
    }
}

} // namespace
