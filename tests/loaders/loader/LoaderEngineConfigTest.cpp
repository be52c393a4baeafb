/*
 * Builds job images from JSON notes, has LoaderEngineConfig parse them and checks either the
 * parsed fields or the exact error text. The nested lists given to jobImage are stages holding
 * their notes, and stagesOf turns the image into what parse takes. Parsing yields one entry per
 * stage in the loader lists, while the CAN settings exist once for the whole job. Each parse works
 * on a fresh config object, so no result or error carries over from an earlier case.
 */
#include "loaders/loader/LoaderEngineConfig.h"

#include "JobImages.h"

#include <gtest/gtest.h>

namespace
{

const std::string kCanGlobal = globalNote(R"("com_if":"can")");

// A member list without outer braces, because loaderNote adds them. The two ids cover both
// formats: 2024 is 0x7E8 and fits a standard 11-bit id, while 536870911 is 0x1FFFFFFF, the largest
// extended 29-bit id.
const std::string kCanSettings =
    R"("settings":{"baudrate":[500000],"bit_timing":"500000@80","rxid":{"id":2024,"isext":false},"txid":{"id":536870911,"isext":true}})";

} // namespace

// The chip and global notes stand in the first stage only, and the second stage brings just its
// loader note, so a later stage need not repeat them.
TEST(LoaderEngineConfig, ReadsEveryStageAndItsProtocols)
{
    const auto image =
        jobImage({{kChipNote, globalNote(R"("com_if":"serial")"), loaderNote(R"("id":"XblLoader","settings":{"a":1})")},
                  {loaderNote(R"("id":"TiC2000SciLoader")")}});
    LoaderEngineConfig config;
    ASSERT_TRUE(config.parse(stagesOf(image), "{}")) << config.error;
    // The chip note is kept as its whole text, not split into fields.
    EXPECT_EQ(config.chip, kChipNote);
    EXPECT_EQ(config.comIf, "serial");
    EXPECT_EQ(config.loaderNames, (std::vector<std::string>{"XblLoader", "TiC2000SciLoader"}));
    // The protocols follow from the loader id alone and keep stage order: XblLoader gives RaPacket
    // and TiC2000SciLoader gives SerialPacket.
    EXPECT_EQ(config.packetProtocols, (std::vector<std::string>{"RaPacket", "SerialPacket"}));
    EXPECT_EQ(config.netLayers, (std::vector<std::string>{"NoNet", "NoNet"}));
    // Holds the object found under the loader key, without the wrapper around it.
    EXPECT_EQ(config.loaderTexts[0], R"({"id":"XblLoader","settings":{"a":1}})");
    EXPECT_FALSE(config.can);
}

// The middle stage has a baudrate of the wrong type, which would fail the parse if it were read.
// Success therefore shows that settings of earlier stages are ignored, even when malformed or
// absent.
TEST(LoaderEngineConfig, CanSettingsComeFromTheLastStageOnly)
{
    const auto image = jobImage({{kChipNote, kCanGlobal, loaderNote(R"("id":"XcblLoader")")},
                                 {loaderNote(R"("id":"XcblLoader","settings":{"baudrate":"bad"})")},
                                 {loaderNote(R"("id":"XcblTester",)" + kCanSettings)}});
    LoaderEngineConfig config;
    ASSERT_TRUE(config.parse(stagesOf(image), "")) << config.error;
    ASSERT_TRUE(config.can);
    EXPECT_EQ(config.can->bitrate, 500000u);
    EXPECT_EQ(config.can->bitTiming, "500000@80");
    EXPECT_EQ(config.can->rxId, 2024u);
    EXPECT_FALSE(config.can->rxExtended);
    EXPECT_EQ(config.can->txId, 0x1FFFFFFFu);
    EXPECT_TRUE(config.can->txExtended);
    // The second argument of parse is empty here, so the bitrate of 500000 can only come from the
    // baudrate array.
    EXPECT_FALSE(config.can->bitrateFromPortOptions);
    EXPECT_EQ(config.netLayers, (std::vector<std::string>{"Iso15765Net", "Iso15765Net", "Iso15765Net"}));
}

// The cases follow the order of the checks: settings, baudrate, rxid, txid. Each is valid up to
// the point it tests, so the first error found is the expected one. A missing or wrongly typed
// outer value is reported as missing, while a bad value inside it is a parse error.
TEST(LoaderEngineConfig, CanSettingFailures)
{
    // The numbers sit just past a limit: 4294967296 is 2^32, one more than 32 unsigned bits hold,
    // and 2147483648 is 2^31, one more than a signed 32-bit id holds. An empty baudrate array
    // passes its own check, so that case fails at rxid.
    const struct
    {
        // Starts with a comma because it is appended after the id member; the empty string leaves
        // the settings out.
        std::string settings;
        const char* error;
    } cases[] = {
        {"", "Missing 'settings' object."},
        {R"(,"settings":[1])", "Missing 'settings' object."},
        {R"(,"settings":{})", "Missing 'baudrate' field."},
        {R"(,"settings":{"baudrate":500000})", "Missing 'baudrate' field."},
        {R"(,"settings":{"baudrate":["500000"]})", "JSON parse error."},
        {R"(,"settings":{"baudrate":[-1]})", "JSON parse error."},
        {R"(,"settings":{"baudrate":[4294967296]})", "JSON parse error."},
        {R"(,"settings":{"baudrate":[]})", "Missing 'rxid' field."},
        {R"(,"settings":{"baudrate":[1],"rxid":5})", "Missing 'rxid' field."},
        {R"(,"settings":{"baudrate":[1],"rxid":{"id":"1","isext":false}})", "JSON parse error."},
        {R"(,"settings":{"baudrate":[1],"rxid":{"id":1}})", "JSON parse error."},
        {R"(,"settings":{"baudrate":[1],"rxid":{"id":2147483648,"isext":true}})", "JSON parse error."},
        {R"(,"settings":{"baudrate":[1],"rxid":{"id":1,"isext":false}})", "Missing 'txid' field."},
        {R"(,"settings":{"baudrate":[1],"rxid":{"id":1,"isext":false},"txid":{"id":1,"isext":0}})",
         "JSON parse error."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.settings);
        const auto image = jobImage({{kChipNote, kCanGlobal, loaderNote(R"("id":"XcblLoader")" + c.settings)}});
        LoaderEngineConfig config;
        EXPECT_FALSE(config.parse(stagesOf(image), ""));
        EXPECT_EQ(config.error, c.error);
    }
}

TEST(LoaderEngineConfig, BadNotesGiveJsonParseError)
{
    // With 100000 open brackets, a parser that recurses without a limit could exhaust the stack.
    // The parse has to end with an ordinary error instead.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The last two cases have a good first stage and a bad second one, so one broken stage fails
    // the whole job.
    const std::vector<std::vector<std::string>> cases[] = {
        {{kChipNote, globalNote(R"("com_if":"serial")")}},                              // no loader note
        {{kChipNote, globalNote(R"("com_if":"serial")"), R"({"loader":"XblLoader"})"}}, // not an object
        {{kChipNote, globalNote(R"("com_if":"serial")"), loaderNote(R"("id":5)")}},     // id not a string
        {{kChipNote, globalNote(R"("com_if":5)"), loaderNote(R"("id":"XblLoader")")}},  // com_if not a string
        {{kChipNote, R"({"global":[]})", loaderNote(R"("id":"XblLoader")")}},
        {{kChipNote, loaderNote(R"("id":"XblLoader")")}},                               // no global note
        {{kChipNote, R"({"global":)" + deep + "}", loaderNote(R"("id":"XblLoader")")}}, // nested too deep
        {{kChipNote, globalNote(R"("com_if":"serial")"), R"({"loader":{"id":)" + deep + "}}"}},
        {{kChipNote, globalNote(R"("com_if":"serial")"), loaderNote(R"("id":"XblLoader")")}, {"not json"}},
        {{kChipNote, globalNote(R"("com_if":"serial")"), loaderNote(R"("id":"XblLoader")")},
         {loaderNote(R"("id":[])")}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        LoaderEngineConfig config;
        EXPECT_FALSE(config.parse(stagesOf(jobImage(cases[i])), "")) << i;
        EXPECT_EQ(config.error, "JSON parse error.") << i;
    }
    // A job without stages is an error too, with the same text as malformed notes.
    LoaderEngineConfig config;
    EXPECT_FALSE(config.parse({}, ""));
    EXPECT_EQ(config.error, "JSON parse error.");
}

// The note is well-formed JSON, so the failure comes from looking up the id, and the message
// quotes the id of the second stage.
TEST(LoaderEngineConfig, UnknownLoaderIsNamed)
{
    const auto image = jobImage({{kChipNote, globalNote(R"("com_if":"serial")"), loaderNote(R"("id":"XblLoader")")},
                                 {loaderNote(R"("id":"x")")}});
    LoaderEngineConfig config;
    EXPECT_FALSE(config.parse(stagesOf(image), ""));
    EXPECT_EQ(config.error, "Unknown loader: 'x'.");
}

// The output argument is written only on success; after a failure the caller still has its old
// value.
TEST(LoaderEngineConfig, LoaderIdOf)
{
    std::string id = "unchanged";
    EXPECT_TRUE(loaderIdOf(loaderNote(R"("id":"XblC29Loader")"), id));
    EXPECT_EQ(id, "XblC29Loader");
    for (const char* bad : {"", "{}", R"({"loader":1})", R"({"loader":{"id":1}})", "[", R"({"loader":{}})"})
    {
        std::string other = "unchanged";
        EXPECT_FALSE(loaderIdOf(bad, other)) << bad;
        EXPECT_EQ(other, "unchanged");
    }
}
