// The db API of the embedded configuration module: chip and target JSON, refusals, recording rules.
#include "TargetConfTestSupport.h"

#include "utils/Base64.h"

#include <gmock/gmock.h>

using namespace targetconf;
using testing::HasSubstr;

namespace {

// Each row pairs a Lua body with the JSON it has to produce. The test runs the body in a fresh
// reader and then asks for chip 'c', so a row must define a chip of that name, and nothing carries
// over from one row to the next.
struct ChipCase
{
    const char* name;
    const char* lua; // registerChips body that defines chip 'c'
    const char* expected;
};

class ChipJsonTest : public testing::TestWithParam<ChipCase>
{
};

TEST_P(ChipJsonTest, ChipJsonHoldsTheRecordedFields)
{
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipsScript(GetParam().lua))) << reader->getLastError();
    // Some expected texts are spread over several indented lines, so the comparison has to be of
    // JSON content and not of characters.
    expectSameJson(chipJson(*reader, "c"), GetParam().expected);
}

// Numbers come out in decimal, so base 0x78000 is 491520. setCsm takes the key size before the key
// count, and calling it again starts the security block anew without zones. A sector given plain
// true gets domain cpu1, while a table is taken as it is, so S2 has no domain. addFlash also
// starts over, but addCertBlocks merges, keeping CPU1 when CPU3 is added. In that row chip 'd'
// only has to be accepted.
const ChipCase kChipCases[] = {
    {"EmptyChip", "db:addChip('c', db:newChip())", R"({"chip":{}})"},
    {"Architecture", "local c = db:newChip() c:setArchitecture('c29x', 2, true) db:addChip('c', c)",
     R"({"chip":{"architecture":{"type":"c29x","data_width_bytes":2,"is_little_endian":true}}})"},
    {"ZoneWithExtraField",
     "local c = db:newChip() c:setCsm(16, 4) local z = c:addCsmZone('Z1', 0x78000) z.key_offset = 8 "
     "db:addChip('c', c)",
     R"({"chip":{"security":{"num_keys":4,"key_size_bytes":16,"zones":[{"tag":"Z1","base":491520,"key_offset":8}]}}})"},
    {"SetCsmDropsZones",
     "local c = db:newChip() c:setCsm(16, 4) c:addCsmZone('Z1', 1) c:setCsm(8, 2) db:addChip('c', c)",
     R"({"chip":{"security":{"num_keys":2,"key_size_bytes":8}}})"},
    {"ThreeSectorForms",
     "local c = db:newChip() local b = c:addFlash(16, 8, 0):addBank('B0') "
     "b:addSector('S0', {0, 0x1FFF}, true) "
     "b:addSector('S1', {0x2000, 0x3FFF}, {otp = false, domain = 'cpu2'}) "
     "b:addSector('S2', {0x4000, 0x4FFF}, {otp = true}) db:addChip('c', c)",
     R"({"chip":{"memory":{"flash":{"alignment":16,"block_size":8,"bank_mode":0,"banks":[{"tag":"B0","sectors":[
         {"tag":"S0","range":[0,8191],"otp":true,"domain":"cpu1"},
         {"tag":"S1","range":[8192,16383],"otp":false,"domain":"cpu2"},
         {"tag":"S2","range":[16384,20479],"otp":true}]}]}}}})"},
    {"FlashProtectedRamAndDirectFields",
     "local c = db:newChip() local f = c:addFlash(32, 16, 1) f.crc_range = {0x80000, 0x8FFFF} "
     "local b = f:addBank('B0') b:addProtected('P0', {0x80000, 0x80003}) "
     "c:addRam('M0', {0, 0x3FF}) c:addRam('M1', {0x400, 0x7FF}) c.vendor = 'TI' db:addChip('c', c)",
     R"({"chip":{"memory":{"flash":{"alignment":32,"block_size":16,"bank_mode":1,"crc_range":[524288,589823],
         "banks":[{"tag":"B0","protected_zone":[{"tag":"P0","range":[524288,524291]}]}]},
         "ram":[{"tag":"M0","range":[0,1023]},{"tag":"M1","range":[1024,2047]}]},"vendor":"TI"}})"},
    {"AddFlashReplacesEarlierFlash",
     "local c = db:newChip() c:addFlash(16, 8, 0):addBank('OLD') c:addFlash(32, 4, 2) db:addChip('c', c)",
     R"({"chip":{"memory":{"flash":{"alignment":32,"block_size":4,"bank_mode":2}}}})"},
    {"CertBlocksAsMapAndArray",
     "local c = db:newChip() c:addCertBlocks({CPU1 = {0x10000, 0x1000}}) c:addCertBlocks({CPU3 = {1, 2}}) "
     "local d = db:newChip() d:addCertBlocks({{5, 6}, {7, 8}}) db:addChip('c', c) db:addChip('d', d)",
     R"({"chip":{"cert":{"CPU1":[65536,4096],"CPU3":[1,2]}}})"},
    {"ValuesStoredUnchanged",
     "local c = db:newChip() c:setScript('c2NyaXB0') c:setDebugCores({1, 3}) "
     "c:setPartIdentity({device = 'F29H85x', mask = 255, parts = {{id = 1, gpn = 'F29H850', device = 'F29H85x'}}}) "
     "c:setVirtualMemBlock({0x100000, 0x1FFFFF}) db:addChip('c', c)",
     R"({"chip":{"script":"c2NyaXB0","debug_cores":[1,3],
         "part_identity":{"device":"F29H85x","mask":255,"parts":[{"id":1,"gpn":"F29H850","device":"F29H85x"}]},
         "virtual_memory":[1048576,2097151]}})"},
    {"LaterChipReplacesEarlier",
     "local a = db:newChip() a.version = 1 db:addChip('c', a) local b = db:newChip() b.version = 2 db:addChip('c', b)",
     R"({"chip":{"version":2}})"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Chips, ChipJsonTest, testing::ValuesIn(kChipCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A row describes the target alone. The test records chip 'c' beforehand, because a target whose
// chip is unknown is refused.
struct TargetCase
{
    const char* name;
    const char* lua; // registerTargets body that adds target 't'; chip 'c' exists
    const char* expected;
};

class TargetJsonTest : public testing::TestWithParam<TargetCase>
{
};

TEST_P(TargetJsonTest, TargetJsonHoldsTheRecordedFields)
{
    auto reader = loadedReader();
    // Chips and targets are added by separate scripts, which also shows that what one script
    // records is there for the next.
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("c")))) << reader->getLastError();
    ASSERT_TRUE(reader->addDefinitions(targetsScript(GetParam().lua))) << reader->getLastError();
    expectSameJson(targetJson(*reader, "t"), GetParam().expected);
}

// Later global values win: baud goes from 9600 to 115200 to 57600. Functions and names with a
// leading underscore are not recorded. Adding a loader copies its fields at that moment, so the
// later l.late and l.mode = 7 are lost, but image is the same table on both sides, so a file name
// set in it afterwards still shows. A loader made without a mode has no mode field. The editor's
// script is stored as Base64 under script64, while other editor data keeps its key.
const TargetCase kTargetCases[] = {
    {"LoaderChainAndGlobals",
     "local t = db:newTarget('c') t:addGlobalData('baud', 9600) t:addGlobalData('baud', 115200) "
     "t:addGlobalDataFromJson('{\"baud\": 57600, \"port\": \"ttyS0\"}') "
     "t:addTopLevelLoader(db:newLoader('kernel', 2)) local l = db:newLoader('xbl') "
     "l.image = {type = 'hex', file = 'app.hex'} t:addNextLevelLoader(l) db:addTarget('t', t)",
     R"({"chip_id":"c","global":{"baud":57600,"port":"ttyS0"},"loaders":[
         {"loader":{"id":"kernel","mode":2}},{"loader":{"id":"xbl","image":{"type":"hex","file":"app.hex"}}}]})"},
    {"RecordingRules",
     "local t = db:newTarget('c') t.priority = 5 t._scratch = 1 t.helper = function() end "
     "t:addTopLevelLoader(db:newLoader('xbl', 0)) db:addTarget('t', t)",
     R"({"chip_id":"c","priority":5,"loaders":[{"loader":{"id":"xbl","mode":0}}]})"},
    {"LoaderSnapshotSharesOnlyHeldTables",
     "local t = db:newTarget('c') local l = db:newLoader('xbl', 1) l.image = {type = 'hex'} "
     "t:addTopLevelLoader(l) l.late = true l.mode = 7 l.image.file = 'a.hex' db:addTarget('t', t)",
     R"({"chip_id":"c","loaders":[{"loader":{"id":"xbl","mode":1,"image":{"type":"hex","file":"a.hex"}}}]})"},
    {"LoaderOptionsFromJson",
     "local t = db:newTarget('c') local l = db:newLoader('can', 3) "
     "db:setLoaderOptionsFromJson(l, '{\"bitrate\": 500000, \"fd\": true}') t:addTopLevelLoader(l) "
     "db:addTarget('t', t)",
     R"({"chip_id":"c","loaders":[{"loader":{"id":"can","mode":3,"bitrate":500000,"fd":true}}]})"},
    {"EditorData",
     "local t = db:newTarget('c') t:addEditorData('form', {rows = 2}) t:addEditorData('script', 'x = 1') "
     "t:addTopLevelLoader(db:newLoader('xbl')) db:addTarget('t', t)",
     R"({"chip_id":"c","editor":{"form":{"rows":2},"script64":"eCA9IDE="},"loaders":[{"loader":{"id":"xbl"}}]})"},
    {"LaterTargetReplacesEarlier",
     "local a = db:newTarget('c') a.version = 1 a:addTopLevelLoader(db:newLoader('xbl')) db:addTarget('t', a) "
     "local b = db:newTarget('c') b.version = 2 b:addTopLevelLoader(db:newLoader('xbl')) db:addTarget('t', b)",
     R"({"chip_id":"c","version":2,"loaders":[{"loader":{"id":"xbl"}}]})"},
};

INSTANTIATE_TEST_SUITE_P(Targets, TargetJsonTest, testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The message needs to be only part of the error, since the reader puts its own context in front
// and a JSON library may add detail behind.
struct RefusalCase
{
    const char* name;
    const char* lua; // registerTargets body; chips 'c' (valid) and 'bad' (no architecture) exist
    const char* message;
};

class DbRefusalTest : public testing::TestWithParam<RefusalCase>
{
};

TEST_P(DbRefusalTest, RefusalStoresNothingAndNamesTheReason)
{
    auto reader = loadedReader();
    // Chip 'bad' is accepted here although it has no architecture. That is noticed only when a
    // target with a loader refers to it.
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("c") + "db:addChip('bad', db:newChip())")))
        << reader->getLastError();
    EXPECT_FALSE(reader->addDefinitions(targetsScript(GetParam().lua)));
    EXPECT_THAT(reader->getLastError(), HasSubstr(GetParam().message));
    // An error alone would not show that the target was left out, so the list is read as well and
    // has to be empty.
    std::vector<std::string> targets;
    ASSERT_TRUE(reader->getTargetDefList(targets));
    EXPECT_TRUE(targets.empty());
}

// A row breaks one rule and keeps the others, so that no other check can answer first: NoChipId
// still adds a loader, and NoLoaders names a valid chip. LoaderEntryMissing sets the loaders list
// directly, getting past the methods that would fill in the entry. A coroutine makes encoding
// fail, whereas a plain function is simply not recorded.
const RefusalCase kRefusals[] = {
    {"ZoneBeforeSetCsm", "db:newChip():addCsmZone('Z1', 0)", "Call setCsm() first."},
    {"NoChipId", "local t = db:newTarget() t:addTopLevelLoader(db:newLoader('xbl')) db:addTarget('t', t)",
     "Chip id not defined."},
    {"UnknownChip", "local t = db:newTarget('nochip') t:addTopLevelLoader(db:newLoader('xbl')) db:addTarget('t', t)",
     "Chip nochip not defined."},
    {"NoLoaders", "db:addTarget('t', db:newTarget('c'))", "No loaders defined for this target."},
    {"LoaderEntryMissing", "local t = db:newTarget('c') t.loaders = {{}} db:addTarget('t', t)",
     "loader entry missing."},
    {"LoaderWithoutId", "local t = db:newTarget('c') t:addTopLevelLoader(db:newLoader()) db:addTarget('t', t)",
     "Loader has is missing id field."},
    {"ChipThatIsNoChipDefinition",
     "local t = db:newTarget('bad') t:addTopLevelLoader(db:newLoader('xbl')) db:addTarget('t', t)",
     "Failed to get default globals for loader 'xbl' (mode: nil): Unable to construct chip from JSON "
     "definition. Architecture undefined."},
    {"SecondTopLevelLoader",
     "local t = db:newTarget('c') t:addTopLevelLoader(db:newLoader('a')) t:addTopLevelLoader(db:newLoader('b'))",
     "Top-level loader already defined."},
    {"NextLevelLoaderFirst", "db:newTarget('c'):addNextLevelLoader(db:newLoader('a'))",
     "Must define top-level loader first."},
    {"GlobalJsonThatDoesNotParse", "db:newTarget('c'):addGlobalDataFromJson('{oops')",
     "Failed to decode JSON in addGlobalDataFromJson: "},
    {"LoaderJsonThatDoesNotParse", "db:setLoaderOptionsFromJson(db:newLoader('x'), '[1,')",
     "Failed to decode JSON in setLoaderOptionsFromJson: "},
    {"TargetThatDoesNotEncode",
     "local t = db:newTarget('c') t.callback = coroutine.create(print) t:addTopLevelLoader(db:newLoader('x')) "
     "db:addTarget('t', t)",
     "Failed to encode target 't' to JSON: "},
};

INSTANTIATE_TEST_SUITE_P(Refusals, DbRefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TargetConfModule, RefusedChipIsNotStored)
{
    auto reader = loadedReader();
    // A coroutine has no JSON form. The chip is encoded as part of addChip, so the failure comes
    // up there and the list stays empty.
    EXPECT_FALSE(reader->addDefinitions(chipsScript("local c = db:newChip() c.co = coroutine.create(print) "
                                                    "db:addChip('c', c)")));
    EXPECT_THAT(reader->getLastError(), HasSubstr("Failed to encode chip 'c' to JSON: "));
    std::vector<std::string> chips;
    ASSERT_TRUE(reader->getChipDefList(chips));
    EXPECT_TRUE(chips.empty());
}

TEST(TargetConfModule, EditorScriptIsStoredAsBase64OfEveryLength)
{
    auto reader = loadedReader();
    ASSERT_TRUE(reader->addDefinitions(chipsScript(validChipLines("c"))));
    // One, two and three bytes cover the three padding cases: "a" gives "YQ==", "ab" gives "YWI="
    // and "abc" gives "YWJj". The last text states its length because it begins with a zero byte,
    // at which a plain C string would end.
    const std::vector<std::string> scripts = {"a", "ab", "abc", "writeWord(h, 0x1234)\n", std::string("\x00\xff\x80", 3)};
    for (size_t i = 0; i < scripts.size(); ++i)
    {
        std::string escaped;
        // Every byte is written as a decimal Lua escape, so 'a' becomes \97 and quotes or line
        // breaks cannot end the Lua string early. The byte is unsigned because a negative number
        // would not form an escape. What follows an escape is a backslash or the closing quote,
        // never a digit that Lua could read as part of it.
        for (unsigned char byte : scripts[i])
            escaped += "\\" + std::to_string(byte);
        // Each script gets a target of its own, as all of them go into one reader and a repeated
        // name would replace the earlier target.
        const std::string name = "t" + std::to_string(i);
        ASSERT_TRUE(reader->addDefinitions(targetsScript(
            "local t = db:newTarget('c') t:addEditorData('script', '" + escaped + "') "
            "t:addTopLevelLoader(db:newLoader('xbl')) db:addTarget('" + name + "', t)")))
            << reader->getLastError();
        const auto target = parsed(targetJson(*reader, name));
        ASSERT_TRUE(target["editor"].HasMember("script64"));
        // The plain text must not be stored next to its encoded form.
        EXPECT_FALSE(target["editor"].HasMember("script"));
        const std::string encoded = target["editor"]["script64"].GetString();
        // Padding fills the last group, so the length is a multiple of four whatever the length of
        // the script.
        EXPECT_EQ(encoded.size() % 4, 0u) << encoded;
        std::string decoded;
        // Decoding gives back the original bytes, which checks the Lua side's encoder against the
        // C++ decoder.
        EXPECT_TRUE(decodeBase64(encoded, decoded));
        EXPECT_EQ(decoded, scripts[i]);
    }
}

TEST(TargetConfModule, RecordingClassesAreCallableAndInheritFields)
{
    auto reader = loadedReader();
    // Calling TorvexConfig or a class makes an instance just as new does. item has no kind of its
    // own and finds it in Base by way of Derived, and its own extra = 2 hides the 1 in Derived.
    // values() therefore returns extra and own, but not kind.
    ASSERT_TRUE(reader->addDefinitions(chipsScript(
        "local Base = TorvexConfig() Base.kind = 'base' "
        "local Derived = Base:new() Derived.extra = 1 "
        "local item = Derived() item.extra = 2 item.own = 3 "
        "local c = db:newChip() c.kind = item.kind c.snapshot = item:values() db:addChip('c', c)")))
        << reader->getLastError();
    // An instance reads missing fields from its classes, but its values are only the fields it holds.
    expectSameJson(chipJson(*reader, "c"), R"({"chip":{"kind":"base","snapshot":{"extra":2,"own":3}}})");
}

} // namespace
