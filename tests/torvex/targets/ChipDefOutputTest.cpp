// The memory map for GDB and the configuration-form fields of a chip.
#include "ChipJson.h"

#include "torvex/targets/ChipDef.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace chipjson;

namespace {

// Well-formedness alone would accept any element or attribute value; only the DTD check can reject
// a wrong one.
enum class Check
{
    WellFormed,
    // Against the DTD that the document's own DOCTYPE names: a catalog maps GDB's public identifier to the
    // local copy, and no network is used.
    ValidForGdb,
};

// Returns the raw status of std::system, which is 0 only if the shell could run xmllint and
// xmllint accepted the document. A missing tool therefore looks like a refusal, so callers should
// compare with 0 and not read more into other values.
int xmllintStatus(const std::string& xml, Check check)
{
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file. Within one process the name is reused, which works because calls follow one another
    // and each removes its file.
    const auto path = std::filesystem::temp_directory_path()
                      / ("chipdef-memory-map-" + std::to_string(getpid()) + ".xml");
    {
        // The inner block closes the stream, and so flushes it, before xmllint opens the file.
        std::ofstream file(path);
        file << xml;
    }
    const std::string catalog = std::string(TVX_TEST_DATA_DIR) + "/targets/gdb-memory-map-catalog.xml";
    // The catalog is passed as an environment assignment in front of the command, so it applies to
    // this one xmllint run and leaves the test process unchanged.
    const std::string command = check == Check::WellFormed
                                    ? "xmllint --noout --nonet '" + path.string() + "'"
                                    : "XML_CATALOG_FILES='" + catalog + "' xmllint --noout --nonet --valid '"
                                          + path.string() + "'";
    const int status = std::system(command.c_str());
    std::filesystem::remove(path);
    return status;
}

// Holds copies of the finished JSON, because the string buffers it comes from end with writeForm.
struct FormOutput
{
    bool result;
    std::string fields;
    std::string values;
};

// Runs a writer-variant operation inside an open object of each writer, as the catalogue does.
template <typename Operation>
FormOutput writeForm(Operation operation)
{
    rapidjson::StringBuffer fieldsText;
    rapidjson::StringBuffer valuesText;
    FormJsonWriter fields(fieldsText);
    FormJsonWriter values(valuesText);
    fields.StartObject();
    values.StartObject();
    // The operation must leave each object open at the level where it found it. An operation that
    // writes nothing then yields "{}", which is how the tests recognise a refusal without output.
    const bool result = operation(fields, values);
    fields.EndObject();
    values.EndObject();
    return {result, fieldsText.GetString(), valuesText.GetString()};
}

// Declares keys but no zones, which is enough for the writer variant of the key form but leaves
// the text variant nothing to merge.
std::string keyChip(const std::string& type, int numKeys)
{
    return chip(R"("security":{"num_keys":)" + std::to_string(numKeys) + R"(,"key_size_bytes":4})", 1, type);
}

} // namespace

TEST(GdbMemoryMap, ExactDocumentThatGdbsDtdAccepts)
{
    ChipDef chipDef;
    // The sectors 0x100 to 0x1FF and 0x200 to 0x2FF join into one region of length 0x200, and RAM
    // from 0 to 127 gives length 0x80. The blocksize property comes from block_size, not from
    // alignment.
    setOrFail(chipDef, chip(R"("memory":{"flash":{"alignment":16,"block_size":8,"banks":[)"
                            + bank("B0", sector("S0", 0x100, 0x1FF) + "," + sector("S1", 0x200, 0x2FF))
                            + R"(]},"ram":[{"tag":"M0","range":[0,127]}]})"));
    std::string map;
    ASSERT_TRUE(chipDef.getGdbMemoryMap(map)) << chipDef.getLastError();
    EXPECT_EQ(map, "<?xml version=\"1.0\"?>\n"
                   "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                   "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                   "<memory-map>\n"
                   "    <memory type=\"ram\" start=\"0x0\" length=\"0x80\"/>\n"
                   "    <memory type=\"flash\" start=\"0x100\" length=\"0x200\">\n"
                   "        <property name=\"blocksize\">0x8</property>\n"
                   "    </memory>\n"
                   "</memory-map>\n");
    EXPECT_EQ(xmllintStatus(map, Check::WellFormed), 0);
    EXPECT_EQ(xmllintStatus(map, Check::ValidForGdb), 0);
    // The check has teeth: a region type outside the DTD is refused.
    std::string wrongType = map;
    // The five characters replaced include both quotes. The document stays well formed, so only
    // validation can refuse it, and the zero status just above shows that a refusal here is not
    // caused by a missing xmllint.
    wrongType.replace(wrongType.find("\"ram\""), 5, "\"sram\"");
    EXPECT_NE(xmllintStatus(wrongType, Check::ValidForGdb), 0);
}

TEST(GdbMemoryMap, AdjacentBanksAndOtpSectorsFormOneFlashRegion)
{
    ChipDef chipDef;
    // OTP, S0 and S1 run without a gap from 0x7F000 to 0x8FFFF, so the length is 0x90000 - 0x7F000
    // = 0x11000 across two banks. B2 starts only at 0xA0000 and becomes a region of its own.
    setOrFail(chipDef, withBanks("[" + bank("B0", sector("OTP", 0x7F000, 0x7FFFF, true) + "," + sector("S0", 0x80000, 0x87FFF)) + ","
                                 + bank("B1", sector("S1", 0x88000, 0x8FFFF)) + ","
                                 + bank("B2", sector("S2", 0xA0000, 0xA7FFF)) + "]"));
    std::string map;
    ASSERT_TRUE(chipDef.getGdbMemoryMap(map));
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x7f000\" length=\"0x11000\">"), std::string::npos) << map;
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0xa0000\" length=\"0x8000\">"), std::string::npos) << map;
    EXPECT_EQ(map.find("type=\"ram\""), std::string::npos);
    EXPECT_EQ(xmllintStatus(map, Check::ValidForGdb), 0);
}

TEST(GdbMemoryMap, RefusesChipsWithoutBlockSizeOrMemory)
{
    ChipDef noBlockSize;
    setOrFail(noBlockSize, chip(R"("memory":{"flash":{"alignment":16,"block_size":0,"banks":[)"
                                + bank("B0", sector("S0", 0, 99)) + "]}}"));
    // The old text shows that a refused call clears its output, so a caller cannot go on with the
    // map of an earlier chip.
    std::string map = "stale";
    EXPECT_FALSE(noBlockSize.getGdbMemoryMap(map));
    EXPECT_EQ(noBlockSize.getLastError(), "The device declares no flash block size.");
    EXPECT_EQ(map, "");

    ChipDef nothing;
    setOrFail(nothing, chip(R"("memory":{})"));
    map = "stale";
    EXPECT_FALSE(nothing.getGdbMemoryMap(map));
    EXPECT_EQ(map, "");

    // RAM alone is a map.
    ChipDef ramOnly;
    // No block size is declared here, and none is needed without flash. The inclusive range 4096
    // to 8191 becomes start 0x1000 and length 0x1000.
    setOrFail(ramOnly, chip(R"("memory":{"ram":[{"range":[4096,8191]}]})"));
    ASSERT_TRUE(ramOnly.getGdbMemoryMap(map));
    EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x1000\" length=\"0x1000\"/>"), std::string::npos);
    EXPECT_EQ(xmllintStatus(map, Check::ValidForGdb), 0);
}

TEST(ErasableSectorSelector, WriterVariant)
{
    // With one bank, tagsy holds an empty tag in place of the bank name. Every box starts as
    // false, and values and disabled have the same shape, with no column for the OTP sector.
    ChipDef single;
    // An OTP sector has no box; a sector whose start equals its end is shown disabled.
    setOrFail(single, withBanks("[" + bank("BANK0", sector("S0", 0, 99) + "," + sector("O", 100, 199, true) + ","
                                                        + sector("S2", 200, 200))
                                + "]"));
    auto out = writeForm([&](FormJsonWriter& f, FormJsonWriter& v) {
        return single.getErasableSectorSelector("Flash sectors to be erased", f, v);
    });
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.values, R"({"sector_mask":[[false,false]]})");
    EXPECT_EQ(out.fields, R"({"sector_mask":{"label":"Flash sectors to be erased","type":"bool","tagsy":[""],)"
                          R"("tagsx":["S0","S2"],"row_width":4,"disabled":[[false,true]]}})");

    ChipDef twoBanks;
    // The rows differ in length: B1 has the single sector T0, which is disabled because its range
    // is reversed. With more than one bank tagsy carries the bank names, while tagsx lists S0 and
    // S1 but not T0.
    setOrFail(twoBanks, withBanks("[" + bank("B0", sector("S0", 0, 99) + "," + sector("S1", 100, 199)) + ","
                                  + bank("B1", sector("T0", 300, 250)) + "]"));
    out = writeForm([&](FormJsonWriter& f, FormJsonWriter& v) { return twoBanks.getErasableSectorSelector("Sectors", f, v); });
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.values, R"({"sector_mask":[[false,false],[false]]})");
    EXPECT_EQ(out.fields, R"({"sector_mask":{"label":"Sectors","type":"bool","tagsy":["B0","B1"],)"
                          R"("tagsx":["S0","S1"],"row_width":4,"disabled":[[false,false],[true]]}})");

    ChipDef noFlash;
    setOrFail(noFlash, chip());
    // Nothing may be written before the refusal, or the enclosing form would keep half a field.
    out = writeForm([&](FormJsonWriter& f, FormJsonWriter& v) { return noFlash.getErasableSectorSelector("Sectors", f, v); });
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.fields, "{}");
    EXPECT_EQ(out.values, "{}");
}

TEST(ErasableSectorSelector, TextVariantMergesIntoObjects)
{
    ChipDef chipDef;
    setOrFail(chipDef, withBanks("[" + bank("BANK0", sector("S0", 0, 99) + "," + sector("O", 100, 199, true)) + "]"));

    std::string fields = "{}";
    std::string values = "{}";
    // The text variant uses the key sectors instead of sector_mask, names the bank even when there
    // is only one, and writes neither row_width nor disabled.
    EXPECT_TRUE(chipDef.getErasableSectorSelector(fields, values));
    EXPECT_EQ(values, R"({"sectors":[[false]]})");
    EXPECT_EQ(fields, R"({"sectors":{"label":"Flash Sectors","type":"bool","tagsy":["BANK0"],"tagsx":["S0"]}})");

    fields = R"({"smart_sector":{"type":"bool"}})";
    // The odd spaces are deliberate: the existing text must survive character for character, with
    // the new member inserted before the closing brace. A comma is added only when the object
    // already has a member, as the "{}" case above shows.
    values = R"({ "smart_sector": true })";
    EXPECT_TRUE(chipDef.getErasableSectorSelector(fields, values));
    EXPECT_EQ(values, R"({ "smart_sector": true ,"sectors":[[false]]})");
    EXPECT_EQ(fields, R"({"smart_sector":{"type":"bool"},"sectors":{"label":"Flash Sectors","type":"bool",)"
                      R"("tagsy":["BANK0"],"tagsx":["S0"]}})");

    ChipDef noFlash;
    setOrFail(noFlash, chip());
    fields = R"({"a":1})";
    values = "{}";
    // A chip without flash is no error here; both texts come back untouched.
    EXPECT_TRUE(noFlash.getErasableSectorSelector(fields, values));
    EXPECT_EQ(fields, R"({"a":1})");
    EXPECT_EQ(values, "{}");
}

TEST(CsmKeyConfigurator, WriterVariantLabels)
{
    // For c29 and c28x num_keys counts 16-bit halves: box i belongs to key i / 2, upper half
    // first, so box 2 is "Key 1 [31..16]" and three boxes end in the middle of key 1. The other
    // types get one box per key. Each box starts at 65535, all ones in 16 bits, although keyChip
    // declares four bytes per key.
    struct Case
    {
        std::string type;
        int numKeys;
        std::string label;
        std::string tagsx;
        std::string values;
    } cases[] = {
        {"c29", 4, "Zone X security:", R"(["Key 0 [31..16]","Key 0 [15..0]","Key 1 [31..16]","Key 1 [15..0]"])",
         "[65535,65535,65535,65535]"},
        {"c280", 4, "Code security:", R"(["Key 0","Key 1","Key 2","Key 3"])", "[65535,65535,65535,65535]"},
        {"concerto", 2, "Zone X security:", R"(["Key 0","Key 1"])", "[65535,65535]"},
        {"concerto36", 1, "Zone X security:", R"(["Key 0"])", "[65535]"},
        {"c28x", 3, "Zone X security:", R"(["Key 0 [31..16]","Key 0 [15..0]","Key 1 [31..16]"])", "[65535,65535,65535]"},
        {"c28x", 0, "Zone X security:", "[]", "[]"},
    };
    for (const auto& c : cases)
    {
        ChipDef chipDef;
        setOrFail(chipDef, keyChip(c.type, c.numKeys));
        const auto out = writeForm([&](FormJsonWriter& f, FormJsonWriter& v) { return chipDef.getCsmKeyConfigurator(f, v); });
        EXPECT_TRUE(out.result);
        EXPECT_EQ(out.values, R"({"keys":)" + c.values + "}") << c.type;
        // Everything but the label and tagsx is the same for all types, so a change to the fixed
        // members has to be made here once.
        EXPECT_EQ(out.fields, R"({"keys":{"label":")" + c.label
                                  + R"(","type":"number","format":"hex4","field_width":10,"masked":true,)"
                                    R"("validator":"key16","tagsy":[""],"tagsx":)"
                                  + c.tagsx + R"(,"row_width":4}})")
            << c.type;
    }
}

TEST(CsmKeyConfigurator, TextVariantAllOnesPerKeySize)
{
    // The default has every bit of the key size set: one byte gives 255, two give 65535. It stops
    // at 32 bits, so 8 bytes give the same value as 4, and a size of 0 gives 0.
    struct Case
    {
        int keySize;
        std::string allOnes;
    } cases[] = {{0, "0"}, {1, "255"}, {2, "65535"}, {4, "4294967295"}, {8, "4294967295"}};
    for (const auto& c : cases)
    {
        ChipDef chipDef;
        setOrFail(chipDef, chip(R"("security":{"num_keys":2,"key_size_bytes":)" + std::to_string(c.keySize)
                                + R"(,"zones":[{"tag":"Z1"},{"tag":"Z2","base":64}]})"));
        std::string fields = "{}";
        // Starts with the member that the sector selector would have added, to show that the key
        // fields can be merged after it into the same object.
        std::string values = R"({"sectors":[[false]]})";
        EXPECT_TRUE(chipDef.getCsmKeyConfigurator(fields, values));
        // There is one row per zone and one column per key, hence two rows of two. The base of Z2
        // does not show up in the form.
        const std::string row = "[" + c.allOnes + "," + c.allOnes + "]";
        EXPECT_EQ(values, R"({"sectors":[[false]],"keys":[)" + row + "," + row + "]}") << c.keySize;
        EXPECT_EQ(fields, R"({"keys":{"label":"CSM","type":"number","tagsy":["Z1","Z2"],"tagsx":["Key 0","Key 1"]}})");
    }

    // Without zones nothing is merged.
    ChipDef noZones;
    // Four keys are declared, but the rows come from zones, so there is no row to write. The call
    // still returns true.
    setOrFail(noZones, keyChip("c29", 4));
    std::string fields = "{}";
    std::string values = R"({"a":1})";
    EXPECT_TRUE(noZones.getCsmKeyConfigurator(fields, values));
    EXPECT_EQ(fields, "{}");
    EXPECT_EQ(values, R"({"a":1})");
}

TEST(FormMerge, TextThatIsNoObjectTakesTheGeneratedObject)
{
    ChipDef chipDef;
    setOrFail(chipDef, withBanks("[" + bank("B0", sector("S0", 0, 99)) + "]"));
    // Both strings are empty, so there is no closing brace to insert before; the generated object
    // becomes the whole text.
    std::string fields;
    std::string values;
    EXPECT_TRUE(chipDef.getErasableSectorSelector(fields, values));
    EXPECT_EQ(values, R"({"sectors":[[false]]})");
}
