/*
 * Checks the form, the default data and the target document that activating a configuration
 * yields, and what remains after deactivation or a failure. Most tests start from withDummyFile(),
 * which loads the fixture definitions and selects a plain file so that names can be resolved.
 * activated() then activates a name and collects the data, target document, chip text and banner.
 * Expected values that depend on the chip are computed by sectorField() from the chip text the
 * catalogue itself returned, and sectorSelectorEnabled() runs a form's script in a Lua state of
 * its own.
 */
#include "CatalogueTestSupport.h"

#include "utils/Base64.h"
#include "torvex/targets/ChipDef.h"

#include <gmock/gmock.h>

#include <lua.hpp>

using namespace catalogue;

namespace {

struct Activated
{
    std::string form;
    std::string data;
    std::string target;
    std::string chip;
    std::string banner;
};

// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. A failed step is reported and the later ones still run on whatever the strings hold.
Activated activated(TorvexConfigurator& catalogue, const std::string& name)
{
    Activated result;
    EXPECT_TRUE(catalogue.activate(name)) << name << ": " << catalogue.mLastError;
    EXPECT_TRUE(catalogue.getConfigData(result.data));
    EXPECT_TRUE(catalogue.getTargetConfig(result.target, result.chip, result.banner)) << catalogue.mLastError;
    const auto document = parsed(result.target);
    // The form is the target document's editor member. The two tests come first because asking a
    // non-object for a member, or indexing a missing one, trips RapidJSON's assertion; either case
    // gives an empty form instead.
    result.form = document.IsObject() && document.HasMember("editor") ? toCompactJson(document["editor"]) : "";
    return result;
}

std::unique_ptr<TorvexConfigurator> withDummyFile()
{
    auto catalogue = loadedCatalogue();
    // Only the name matters, as no such file has to exist. Selecting it gives the catalogue the
    // entry that activation looks names up in.
    EXPECT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    return catalogue;
}

// The chip's own sector field and default, as its form writer makes them for `chipText`.
std::pair<std::string, std::string> sectorField(const std::string& chipText)
{
    ChipDef chip;
    EXPECT_TRUE(chip.set("", chipText)) << chip.getLastError();
    rapidjson::StringBuffer fields, values;
    FormJsonWriter fieldsWriter(fields), valuesWriter(values);
    // The selector writes one member into each writer, so both need an open object around the
    // call. The members are then read back under the name sector_mask.
    fieldsWriter.StartObject();
    valuesWriter.StartObject();
    EXPECT_TRUE(chip.getErasableSectorSelector("Flash sectors to be erased", fieldsWriter, valuesWriter));
    fieldsWriter.EndObject();
    valuesWriter.EndObject();
    const auto field = parsed(fields.GetString());
    const auto value = parsed(values.GetString());
    return {toCompactJson(field["sector_mask"]), toCompactJson(value["sector_mask"])};
}

std::string layoutOf(const std::string& form)
{
    return toCompactJson(parsed(form)["form"]);
}

// Runs the form logic with input.smart_sector = `smartSector`; gives sector_mask.enabled.
bool sectorSelectorEnabled(const std::string& script64, bool smartSector)
{
    std::string script;
    EXPECT_TRUE(decodeBase64(script64, script));
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    lua_newtable(state);
    // The boolean lies above the new table, hence index -2 for the table. lua_setfield pops the
    // boolean and lua_setglobal pops the table, so the stack is empty when the script starts.
    lua_pushboolean(state, smartSector);
    lua_setfield(state, -2, "smart_sector");
    lua_setglobal(state, "input");
    // luaL_dostring keeps the chunk's return values, so the table returned by the script ends up
    // on top. After a failure the error text is there instead, and the message prints it.
    EXPECT_EQ(luaL_dostring(state, script.c_str()), LUA_OK) << lua_tostring(state, -1);
    lua_getfield(state, -1, "sector_mask");
    // The previous call pushed sector_mask, so -1 now means that table and no longer the one the
    // script returned.
    lua_getfield(state, -1, "enabled");
    // lua_toboolean also turns nil into false, so this check is what tells a missing enabled
    // member from a real false.
    EXPECT_TRUE(lua_isboolean(state, -1));
    const bool enabled = lua_toboolean(state, -1);
    lua_close(state);
    return enabled;
}

} // namespace

TEST(CatalogueForms, OneLoaderFormDocument)
{
    auto catalogue = withDummyFile();
    const auto one = activated(*catalogue, "one_serial");
    const auto [sectorFields, sectorDefault] = sectorField(one.chip);
    const std::string keysField = R"({"label":"Bootloader access:","type":"number","format":"hex4","field_width":10,)"
                                  R"("masked":true,"validator":"key16","tagsy":[""],"tagsx":["Key 0","Key 1","Key 2",)"
                                  R"("Key 3","Key 4","Key 5","Key 6","Key 7"],"row_width":4})";
    // The sector field and the script text are taken from the result itself, so this comparison
    // does not judge the script; the next test runs it. Note that allow_otp is defined as a field
    // and has a default although the layout does not place it.
    const std::string expectedForm =
        R"({"form":{"id":"configuration","sections":[{"title":"","fields":["keys","sector_mask","smart_sector","append_crc"]}]},)"
        R"("fields":{"keys":)" + keysField + R"(,"sector_mask":)" + sectorFields
        + R"(,"smart_sector":{"label":"Smart sector selection","type":"bool"},)"
          R"("allow_otp":{"label":"Allow OTP Programming","type":"bool"},"append_crc":{"label":"Append CRC","type":"bool"}},)"
          R"("script64":")" + parsed(one.form)["script64"].GetString() + "\"}";
    expectSameJson(one.form, expectedForm);
    EXPECT_THAT(sectorFields, testing::HasSubstr(R"("label":"Flash sectors to be erased")"));
    expectSameJson(one.data, R"({"com_if":"serial","keys":[65535,65535,65535,65535,65535,65535,65535,65535],"sector_mask":)"
        + sectorDefault + R"(,"smart_sector":true,"allow_otp":false,"append_crc":false})");
}

TEST(CatalogueForms, FormLogicDisablesSectorsWithSmartSelection)
{
    auto catalogue = withDummyFile();
    ASSERT_TRUE(catalogue->activate("one_serial"));
    // The starting text is not JSON, so the later look for keys in fields can succeed only if
    // getConfigForm replaced it.
    std::string fields = "untouched", layout, script, data;
    catalogue->getConfigForm(fields, layout, script, data);
    ASSERT_FALSE(script.empty());
    EXPECT_FALSE(sectorSelectorEnabled(script, true));
    EXPECT_TRUE(sectorSelectorEnabled(script, false));
    EXPECT_TRUE(parsed(fields).HasMember("keys"));
    // activated() activates the same name again and takes the form from the target document, so
    // this compares the two ways of reading one layout.
    EXPECT_EQ(layout, layoutOf(activated(*catalogue, "one_serial").form));
}

TEST(CatalogueForms, LayoutAndDefaultsByConfiguration)
{
    struct Case
    {
        const char* name;
        // The whole layout is compared, including the order of sections and fields.
        const char* layout;
        const char* defaults; // members the data must hold
    };
    // With crcmode as the number 1, allow_otp takes the place of append_crc in the layout and
    // append_crc defaults to true. With the text "1" the layout keeps append_crc, which defaults
    // to false. The first two rows hold these cases apart. The CAN section does not depend on the
    // interface alone, since xcbl_jtag has it too.
    const Case cases[] = {
        {"two_jtag", R"({"id":"configuration","sections":[{"title":"","fields":["keys","sector_mask","smart_sector","allow_otp"]}]})",
            R"({"crcmode":1,"append_crc":true,"allow_otp":false,"smart_sector":true,"keys":[65535,65535,65535,65535]})"},
        {"crctext_jtag", R"({"id":"configuration","sections":[{"title":"","fields":["keys","sector_mask","smart_sector","append_crc"]}]})",
            R"({"crcmode":"1","append_crc":false,"allow_otp":true})"},
        {"uds_can",
            R"({"id":"configuration","sections":[{"title":"General","fields":["keys","sector_mask","smart_sector","append_crc"]},)"
            R"({"title":"CAN","fields":["baudrate","target_address","source_address"]}]})",
            R"({"baudrate":"500000","target_address":"0x770","source_address":"0x778"})"},
        {"xcbl_jtag",
            R"({"id":"configuration","sections":[{"title":"General","fields":["keys","sector_mask","smart_sector","append_crc"]},)"
            R"({"title":"CAN","fields":["baudrate","target_address","source_address"]}]})",
            R"({"baudrate":"500000"})"},
        {"lower_jtag", R"({"id":"configuration","sections":[{"title":"","fields":["keys","sector_mask","smart_sector","append_crc"]}]})",
            R"({"com_if":"jtag"})"},
    };
    auto catalogue = withDummyFile();
    for (const auto& c : cases)
    {
        const auto result = activated(*catalogue, c.name);
        expectSameJson(layoutOf(result.form), c.layout);
        const auto data = parsed(result.data);
        const auto defaults = parsed(c.defaults);
        for (const auto& member : defaults.GetObject())
        {
            // This must be fatal, because the next line would index a missing member. It ends the
            // whole test, so later rows are not tried.
            ASSERT_TRUE(data.HasMember(member.name)) << c.name << ": " << member.name.GetString();
            EXPECT_TRUE(data[member.name] == member.value) << c.name << ": " << member.name.GetString();
        }
        const auto form = parsed(result.form);
        // CAN fields must be defined exactly when the layout has a CAN section. For uds_can the
        // search finds the title "CAN" and baudrate is required; for two_jtag it finds nothing and
        // baudrate must be absent.
        EXPECT_EQ(form["fields"].HasMember("baudrate"), std::string(c.layout).find("CAN") != std::string::npos) << c.name;
    }
    const auto two = parsed(activated(*catalogue, "two_jtag").form);
    EXPECT_STREQ(two["fields"]["keys"]["label"].GetString(), "Zone X security:") << "the chip's key fields";
    const auto can = parsed(activated(*catalogue, "uds_can").form);
    expectSameJson(toCompactJson(can["fields"]["target_address"]),
        R"({"label":"TA","type":"text","validator":"canid","field_width":5})");
}

TEST(CatalogueForms, EditorFormPassesThrough)
{
    auto catalogue = withDummyFile();
    const auto editor = activated(*catalogue, "editor_jtag");
    // A configuration with its own editor form gets none of the generated sections, and its data
    // has no key or sector defaults, just the interface.
    expectSameJson(editor.form, R"({"form":{"id":"own"}})");
    expectSameJson(editor.data, R"({"com_if":"jtag"})");
    // The three outputs react differently when the form has no fields member: fields keeps the
    // caller's text, layout becomes an empty object and script is cleared. A caller that reuses
    // its strings must reset fields itself.
    std::string fields = "as passed", layout, script = "x", data;
    catalogue->getConfigForm(fields, layout, script, data);
    EXPECT_EQ(fields, "as passed") << "no fields member";
    EXPECT_EQ(layout, "{}");
    EXPECT_EQ(script, "");
}

TEST(CatalogueForms, FailuresLeaveNothingActive)
{
    auto catalogue = withDummyFile();
    // Both failing names are listed for a plain file, so activation gets past the lookup and fails
    // later. The error text is read after each call, before the next failure replaces it.
    EXPECT_FALSE(catalogue->activate("flashless"));
    EXPECT_EQ(catalogue->mLastError, "Unable to create sectors form.");
    EXPECT_FALSE(catalogue->activate("badid_jtag"));
    EXPECT_EQ(catalogue->mLastError, "JSON parse error.");
    EXPECT_FALSE(catalogue->isActivated());
    std::string form, data;
    EXPECT_FALSE(catalogue->createForm("missing", form, data));
}

TEST(CatalogueActivation, DataSurvivesDeactivationAndFormIsMadeOnce)
{
    auto catalogue = withDummyFile();
    const auto first = activated(*catalogue, "one_serial");
    // The text is stored without being parsed, so it comes back unchanged even though it is not
    // JSON.
    ASSERT_TRUE(catalogue->updateConfigData("not even JSON"));
    ASSERT_TRUE(catalogue->activate("one_serial")) << "second activation finds the record";
    std::string data;
    ASSERT_TRUE(catalogue->getConfigData(data));
    EXPECT_EQ(data, "not even JSON");

    catalogue->disactivate();
    EXPECT_FALSE(catalogue->isActivated());
    // Going through another configuration shows that edited data is kept for each name and is not
    // merely what the last active one left behind.
    ASSERT_TRUE(catalogue->activate("two_jtag"));
    ASSERT_TRUE(catalogue->activate("one_serial"));
    ASSERT_TRUE(catalogue->getConfigData(data));
    EXPECT_EQ(data, "not even JSON");

    std::string target, chip, banner;
    // The target document is still made from unusable data: its global member becomes null while
    // the form, chip and banner are unaffected.
    ASSERT_TRUE(catalogue->getTargetConfig(target, chip, banner));
    const auto document = parsed(target);
    EXPECT_TRUE(document["global"].IsNull()) << "invalid data gives null";
    EXPECT_FALSE(document["editor"].IsNull());
    EXPECT_EQ(chip, first.chip);
    EXPECT_EQ(banner, "");
    std::string comInterface = "x";
    // Unlike getTargetConfig, this call fails once the stored text has no readable com_if, and it
    // empties the caller's string.
    EXPECT_FALSE(catalogue->getComInterface(comInterface));
    EXPECT_EQ(comInterface, "");
}

TEST(CatalogueActivation, TargetDocument)
{
    auto catalogue = withDummyFile();
    const auto two = activated(*catalogue, "two_jtag");
    const auto document = parsed(two.target);
    std::vector<std::string> members;
    for (const auto& member : document.GetObject())
        members.emplace_back(member.name.GetString());
    // ElementsAre also checks the order of the members, which RapidJSON's comparison of objects
    // ignores.
    EXPECT_THAT(members, testing::ElementsAre("global", "editor", "loaders"));
    EXPECT_TRUE(document["global"] == parsed(two.data));
    EXPECT_TRUE(document["editor"] == parsed(two.form)) << "the form document";
    expectSameJson(toCompactJson(document["loaders"]), R"([{"loader":{"id":"xbl","mode":0}},{"loader":{"id":"kernel","mode":1}}])");
    // Parsing and writing again must reproduce the exact text, which catches extra whitespace that
    // a comparison of parsed values would let through.
    EXPECT_EQ(two.target, toCompactJson(document)) << "compact";
    EXPECT_EQ(two.banner, "");

    // The chip text is the module's chip object written compactly (member order is the encoder's choice).
    std::string chipJson;
    {
        auto reader = targetconf::loadedReader({targetsDir()});
        chipJson = targetconf::chipJson(*reader, "F28");
    }
    expectSameJson(two.chip, toCompactJson(parsed(chipJson)["chip"]));
    EXPECT_EQ(two.chip, toCompactJson(parsed(two.chip)));

    std::string comInterface;
    ASSERT_TRUE(catalogue->getComInterface(comInterface));
    EXPECT_EQ(comInterface, "jtag");
}

TEST(CatalogueActivation, NothingActive)
{
    auto catalogue = withDummyFile();
    // Each string starts non-empty, so the joined result at the end is empty only if every failing
    // getter cleared its outputs.
    std::string data = "x", target = "x", chip = "x", banner = "x", comInterface = "x";
    EXPECT_FALSE(catalogue->getConfigData(data));
    EXPECT_EQ(catalogue->mLastError, "No configuration activated.");
    EXPECT_FALSE(catalogue->updateConfigData("{}"));
    EXPECT_FALSE(catalogue->getComInterface(comInterface));
    EXPECT_FALSE(catalogue->getTargetConfig(target, chip, banner));
    EXPECT_EQ(data + target + chip + banner + comInterface, "");
}
