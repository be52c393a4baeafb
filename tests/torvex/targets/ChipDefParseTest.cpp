/*
 * Feeds JSON texts to ChipDef::set and checks either the exact error text of a rejected definition
 * or what the getters return for an accepted one. The chipjson builders and the local helpers wrap
 * a fragment into a full definition, so a row shows little more than the member under test. Tables
 * of rows run through one loop, with a new ChipDef per row because the error text outlives a later
 * success. The other tests cover what a single parse can't show: the order of the parse steps,
 * defaults, ignored members and what a failed set does to the definition held before.
 */
#include "ChipJson.h"

#include "torvex/targets/ChipDef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

using namespace chipjson;

namespace {

// The json text goes to set as a whole definition, and message must equal getLastError character
// for character, so rewording an error in ChipDef means changing its row here.
struct RejectCase
{
    std::string json;
    std::string message;
};

// Takes the raw text between the braces of the only sector of bank B0. The sector() builder can't
// serve here, since it always writes a tag and a range, while these cases leave one out or give it
// a wrong type.
std::string withSector(const std::string& sectorMembers)
{
    return withBanks(R"([{"tag":"B0","sectors":[{)" + sectorMembers + "}]}]");
}

// Takes the whole content of the flash object, unlike withBanks, which puts in alignment and
// block_size itself. That lets a case drop either of them or add crc_range.
std::string withFlash(const std::string& flashMembers)
{
    return chip(R"("memory":{"flash":{)" + flashMembers + "}}");
}

// The argument may be any JSON value, not just an array, so wrong types can be passed as well. The
// bank tag and sector S0 (0 to 99) are well formed, which leaves the protected zone as the only
// thing to reject.
std::string withProtected(const std::string& entries)
{
    return withBanks("[" + bank("B0", sector("S0", 0, 99), R"("protected_zone":)" + entries) + "]");
}

// Has no comma at its end, so what follows must bring its own, as in ,"zones":[...].
const std::string kTwoKeys = R"("num_keys":2,"key_size_bytes":4)";
// Ends in a comma, so another member must follow directly or the text is no longer JSON.
const std::string kFlashHead = R"("alignment":16,"block_size":8,)";

} // namespace

// Each row must make set return false, leave its own message and leave no definition behind.
TEST(ChipDefParse, RejectsEachFaultWithItsMessage)
{
    // The value 2147483648 in many rows is 2^31, one more than a signed 32-bit integer can hold,
    // so it tests the upper limit of those fields. A reversed pair such as [16,15] has readable
    // numbers and gets a different message from an unreadable one: "Invalid ram region range."
    // against "Invalid value for ram region range.". The row of 100000 nested brackets is
    // balanced, so it is not a plain syntax error, and it must still come back as an ordinary
    // failure.
    const RejectCase cases[] = {
        // Document
        {"not json", "JSON parse error."},
        {"[1,2]", "JSON parse error."},
        {std::string(100000, '[') + std::string(100000, ']'), "JSON parse error."},
        {R"({"chip":[]})", "Invalid value for chip."},
        // Architecture
        {R"({"memory":{}})", "Architecture undefined."},
        {R"({"architecture":"c28x"})", "Invalid value for architecture."},
        {R"({"architecture":{"type":28,"data_width_bytes":1}})", "Invalid chip type."},
        {R"({"architecture":{"type":"c28x"}})", "Field data_width_bytes undefined."},
        {R"({"architecture":{"data_width_bytes":"2"}})", "Invalid value for data_width_byte.s"},
        {R"({"architecture":{"data_width_bytes":2147483648}})", "Invalid value for data_width_byte.s"},
        {R"({"architecture":{"data_width_bytes":2.0}})", "Invalid value for data_width_byte.s"},
        {R"({"architecture":{"data_width_bytes":4}})", "Invalid value for data_width_bytes."},
        // Script
        {chip(R"("script":"")"), "Conversion of script failed."},
        {chip(R"("script":"!!\n")"), "Conversion of script failed."},
        {chip(R"("script":42)"), "Invalid value for script."},
        // Security
        {chip(R"("security":[])"), "Invalid value for security."},
        {chip(R"("security":{"key_size_bytes":4})"), "Field num_keys undefined."},
        {chip(R"("security":{"num_keys":-1,"key_size_bytes":4})"), "Invalid value for num_keys."},
        {chip(R"("security":{"num_keys":2147483648,"key_size_bytes":4})"), "Invalid value for num_keys."},
        {chip(R"("security":{"num_keys":1025,"key_size_bytes":4})"), "Invalid value for num_keys."},
        {chip(R"("security":{"num_keys":2147483647,"key_size_bytes":4})"), "Invalid value for num_keys."},
        {chip(R"("security":{"num_keys":2})"), "kField ey_size_bytes undefined."},
        {chip(R"("security":{"num_keys":2,"key_size_bytes":"4"})"), "Invalid value for key_size_bytes."},
        {chip(R"("security":{)" + kTwoKeys + R"(,"zones":{}})"), "Invalid value for zones."},
        {chip(R"("security":{)" + kTwoKeys + R"(,"zones":["Z1"]})"), "Invalid value for zone."},
        {chip(R"("security":{)" + kTwoKeys + R"(,"zones":[{"base":0}]})"), "Field zone tag undefined."},
        {chip(R"("security":{)" + kTwoKeys + R"(,"zones":[{"tag":1}]})"), "Invalid value for zone tag."},
        {chip(R"("security":{)" + kTwoKeys + R"(,"zones":[{"tag":"Z1","base":"0"}]})"), "Invalid value for zone base."},
        // Memory and flash
        {chip(R"("memory":7)"), "Invalid value for memory."},
        {chip(R"("memory":{"flash":true})"), "Invalid value for flash."},
        {withFlash(R"("crc_range":[1],)" + kFlashHead + R"("banks":[])"), "CRC range malformed."},
        {withFlash(R"("crc_range":[1,"2"],)" + kFlashHead + R"("banks":[])"), "CRC range malformed."},
        {withFlash(R"("crc_range":{"a":1},)" + kFlashHead + R"("banks":[])"), "CRC range malformed."},
        {withFlash(R"("block_size":8,"banks":[])"), "Alignment undefined."},
        {withFlash(R"("alignment":-1,"block_size":8,"banks":[])"), "Invalid value for alignment."},
        {withFlash(R"("alignment":16,"banks":[])"), "Field block_size undefined."},
        {withFlash(R"("alignment":16,"block_size":2147483648,"banks":[])"), "Invalid value for blockSize."},
        {withFlash(kFlashHead + R"("bank_mode":-2,"banks":[])"), "Invalid value for bank mode."},
        {withFlash(R"("alignment":16,"block_size":8)"), "Field banks undefined."},
        {withFlash(kFlashHead + R"("banks":{})"), "Invalid value for banks."},
        {withBanks(R"([7])"), "Invalid value for bank."},
        {withBanks(R"([{"sectors":[]}])"), "Field bank tag undefined."},
        {withBanks(R"([{"tag":0,"sectors":[]}])"), "Invalid value for bank tag."},
        {withBanks(R"([{"tag":"B0"}])"), "Field bank sectors undefined."},
        {withBanks(R"([{"tag":"B0","sectors":"S0"}])"), "Invalid value for bank sectors."},
        {withBanks(R"([{"tag":"B0","sectors":[[0,99]]}])"), "Invalid value for sector."},
        {withSector(R"("range":[0,99])"), "Field sector tag undefined."},
        {withSector(R"("tag":5,"range":[0,99])"), "Invalid value for sector tag."},
        {withSector(R"("tag":"S0","otp":1,"range":[0,99])"), "Invalid value for bank isOtp."},
        {withSector(R"("tag":"S0","domain":1,"range":[0,99])"), "Invalid value for domain (must be string)."},
        {withSector(R"("tag":"S0")"), "Field sector range undefined."},
        {withSector(R"("tag":"S0","range":[0,99,100])"), "Invalid value for sector range."},
        {withSector(R"("tag":"S0","range":[0,2147483648])"), "Invalid value for sector range."},
        {withSector(R"("tag":"S0","range":[0.5,99])"), "Invalid value for sector range."},
        {withProtected(R"({"tag":"P"})"), "Invalid value for protected entry."},
        {withProtected(R"(["P"])"), "Invalid value for protected entry."},
        {withProtected(R"([{"range":[10,20]}])"), "Field protected tag undefined."},
        {withProtected(R"([{"tag":[],"range":[10,20]}])"), "Invalid value for protected entry tag."},
        {withProtected(R"([{"tag":"P"}])"), "Field protected range undefined."},
        {withProtected(R"([{"tag":"P","range":[2147483648,2147483649]}])"), "Invalid value for protected entry range."},
        // RAM
        {chip(R"("memory":{"ram":{}})"), "Invalid value for ram."},
        {chip(R"("memory":{"ram":[[0,15]]})"), "Invalid value for ram region."},
        {chip(R"("memory":{"ram":[{"tag":1,"range":[0,15]}]})"), "Invalid value for ram region tag."},
        {chip(R"("memory":{"ram":[{"tag":"M0"}]})"), "Field ram region range undefined."},
        {chip(R"("memory":{"ram":[{"range":[0,2147483648]}]})"), "Invalid value for ram region range."},
        {chip(R"("memory":{"ram":[{"range":[16,15]}]})"), "Invalid ram region range."},
        // Part identity
        {chip(R"("part_identity":{"mask":1,"parts":[]})"), "Invalid value for part identity."},
        {chip(R"("part_identity":{"device":"F29H85x","mask":"1","parts":[]})"), "Invalid value for part identity."},
        {chip(R"("part_identity":{"device":"F29H85x","mask":1,"parts":{}})"), "Invalid value for part identity."},
        {chip(R"("part_identity":{"device":"F29H85x","mask":1,"parts":[{"id":1,"gpn":"X"}]})"),
         "Invalid value for part identity entry."},
        {chip(R"("part_identity":{"device":"F29H85x","mask":1,"parts":["X"]})"), "Invalid value for part identity entry."},
        {chip(R"("part_identity":{"device":"F29H85x","mask":1,"parts":[]})"), "Part identity names no parts."},
        // Virtual memory
        {chip(R"("virtual_memory":[0,2147483648])"), "Invalid value for virtual memory range."},
        {chip(R"("virtual_memory":[16])"), "Invalid value for virtual memory range."},
        {chip(R"("virtual_memory":[16,15])"), "Invalid virtual memory range."},
        // Certificates
        {chip(R"("cert":{})"), "Certificate object must have at least one member."},
        {chip(R"("cert":{"CPU1":[0,15],"CPU2":[20,19]})"), "Invalid certificate range for 'CPU2'."},
        {chip(R"("cert":{"CPU1":[0,2147483648]})"), "Invalid certificate range for 'CPU1'."},
        {chip(R"("cert":[])"), "Invalid value for certificate range."},
        {chip(R"("cert":[5])"), "Invalid value for certificate range."},
        {chip(R"("cert":[[0,9]])"), "Invalid value for certificate range."},
        {chip(R"("cert":[0,2147483648])"), "Invalid value for certificate range."},
        {chip(R"("cert":[[0,9],[10,2147483648]])"), "Invalid value for certificate range."},
        {chip(R"("cert":[[9,0],[10,19]])"), "Invalid certificate range."},
        {chip(R"("cert":[9,0])"), "Invalid certificate range."},
        {chip(R"("cert":5)"), "Certificate must be an array or object."},
    };
    for (const auto& c : cases)
    {
        // A new object starts with an empty error text, so a message left by the row before can't
        // satisfy the comparison.
        ChipDef chipDef;
        // The text is cut to 200 characters for the failure output, because the nested bracket row
        // is 200000 characters long.
        EXPECT_FALSE(chipDef.set("target", c.json)) << c.json.substr(0, 200);
        EXPECT_EQ(chipDef.getLastError(), c.message) << c.json.substr(0, 200);
        EXPECT_FALSE(chipDef.hasDefinition());
    }
}

// Several members are wrong at once, and the message shows which one was looked at first.
TEST(ChipDefParse, FirstFailingStepDecides)
{
    // Security is read before memory, memory before part identity.
    ChipDef chipDef;
    // All three members are faulty and memory stands first in the text, yet the security message
    // is expected: the order of the parse steps counts, not the order of the members.
    EXPECT_FALSE(chipDef.set("", chip(R"("memory":7,"security":{"num_keys":1},"part_identity":{"parts":[]})")));
    EXPECT_EQ(chipDef.getLastError(), "kField ey_size_bytes undefined.");
    // The same object is used again, so this also shows that a second failure replaces the message
    // of the first. Part identity comes first in the text, but memory is still the one reported.
    EXPECT_FALSE(chipDef.set("", chip(R"("part_identity":{"parts":[]},"memory":7)")));
    EXPECT_EQ(chipDef.getLastError(), "Invalid value for memory.");
}

// Unlike the sector and RAM ranges, which end at the signed limit, the CRC range takes unsigned
// 32-bit values and also numbers with a fraction.
TEST(ChipDefParse, CrcRangeAcceptsTheWholeUnsignedRangeAndNothingBeyond)
{
    const std::string banks = R"("banks":[{"tag":"B0","sectors":[{"tag":"S0","range":[0,4095]}]}])";
    // The limits apply to the number as written, before its fraction is cut. -0.5 would become 0
    // and 4294967295.5 would become 4294967295, both of which fit, but both rows are rejected.
    // 16.9 lies within the limits and is accepted.
    struct Case
    {
        std::string range;
        bool ok;
    } cases[] = {
        {"[2147483648,4294967295]", true},
        {"[0,0]", true},
        {"[16.9,4294967295.0]", true},
        {"[-1,10]", false},
        {"[-0.5,10]", false},
        {"[0,4294967296]", false},
        {"[0,4294967295.5]", false},
        {"[0,18446744073709551615]", false},
        {"[0,1e300]", false},
    };
    for (const auto& c : cases)
    {
        ChipDef chipDef;
        // kFlashHead brings the comma before the banks, so only the one after the range is added
        // here.
        const bool ok = chipDef.set("", withFlash(R"("crc_range":)" + c.range + "," + kFlashHead + banks));
        EXPECT_EQ(ok, c.ok) << c.range << " " << chipDef.getLastError();
        // An accepted row has no message to compare, since a successful set writes none.
        if (!c.ok)
        {
            EXPECT_EQ(chipDef.getLastError(), "CRC range malformed.");
        }
    }

    // The fraction is cut toward zero: data from 16 on lies in the range, data at 15 does not.
    ChipDef chipDef;
    // After the cut the range is 16 to 4095, both ends included.
    setOrFail(chipDef, withFlash(R"("crc_range":[16.9,4095.2],)" + kFlashHead + banks));
    std::pair<unsigned int, std::vector<uint8_t>> segment;
    // The four bytes take addresses 16 to 19, which leaves ample room behind them for the CRC
    // segment.
    EXPECT_TRUE(chipDef.calcCrcSegment({{16, {1, 2, 3, 4}}}, segment));
    // These four bytes take 15 to 18 and so cross the start of the range. That is an error,
    // whereas data wholly below the range would just be left out.
    EXPECT_FALSE(chipDef.calcCrcSegment({{15, {1, 2, 3, 4}}}, segment));
    EXPECT_EQ(chipDef.getLastError(), "Data extends below CRC range (from 0xF).");
}

namespace {

// Everything a caller can observe of a definition, as one text.
std::string observable(ChipDef& chipDef)
{
    // Fields are joined with a bar so that values next to each other can't run together: 1 and 16
    // give a different text from 11 and 6.
    std::string text = chipDef.getType() + "|" + std::to_string(chipDef.getLauInBytes()) + "|" + chipDef.getScript()
                       + "|" + std::to_string(chipDef.getFlashAlignment()) + "|"
                       + std::to_string(chipDef.getFlashBlockSize()) + "|" + std::to_string(chipDef.getFlashBankMode());
    for (const auto& domain : chipDef.getDomainTags())
        text += "|" + domain;
    for (int core : chipDef.getDebugCores())
        text += "|" + std::to_string(core);
    // The return values of this call and the ones below are dropped on purpose. Only the text they
    // produce is compared, so the function also works for a definition that lacks some of the
    // sections.
    std::string map;
    chipDef.getGdbMemoryMap(map);
    // Both strings start as empty JSON objects, and the second call gets them as the first one
    // left them, so the order of the two calls is part of the text being compared.
    std::string fields = "{}";
    std::string values = "{}";
    chipDef.getErasableSectorSelector(fields, values);
    chipDef.getCsmKeyConfigurator(fields, values);
    std::string partMessage;
    // With the full definition the mask 4294901760 is 0xFFFF0000, and 0x12345678 under that mask
    // is 0x12340000, which is the listed id 305397760. The lower 16 bits of the part number thus
    // play no part.
    chipDef.checkPartId(0x12345678, partMessage);
    // Set to zero because the result of the lookup is not checked, and reading them unset would be
    // undefined. For the full definition the first certificate range, 4096 to 4111, gives 4096/16.
    uint32_t start = 0;
    uint32_t size = 0;
    chipDef.getCertificateAddressRange("CPU1", start, size);
    return text + map + fields + values + partMessage + std::to_string(start) + "/" + std::to_string(size);
}

// Fills all the sections at once, with some values that need handling: debug_cores mixes integers
// with a string and a fraction, one sector has a domain in lower case and the other has none, and
// the script is Base64 text. A change here must be carried over to the values expected in the
// tests that use it.
const std::string kFullDefinition = R"({
    "architecture": {"type": "c29", "data_width_bytes": 1, "endianness": "little"},
    "script": "bG9jYWwgeCA9IDE=",
    "security": {"num_keys": 4, "key_size_bytes": 4, "zones": [{"tag": "Z1", "base": 1024}, {"tag": "Z2"}]},
    "memory": {
        "flash": {"crc_range": [4096, 8191], "alignment": 16, "block_size": 4096, "bank_mode": 1,
                  "banks": [{"tag": "BANK0", "sectors": [{"tag": "S0", "range": [4096, 8191]},
                                                          {"tag": "S1", "range": [8192, 12287], "domain": "cpu2"}],
                             "protected_zone": [{"tag": "P", "range": [4096, 4111]}]}]},
        "ram": [{"tag": "M0", "range": [0, 1023]}]
    },
    "part_identity": {"device": "F29H85x", "mask": 4294901760,
                      "parts": [{"id": 305397760, "gpn": "F29H850", "device": "F29H85x"}]},
    "debug_cores": [1, "two", 2.5, 3],
    "virtual_memory": [65536, 131071],
    "cert": [[4096, 4111], [8192, 8207]]
})";

} // namespace

// The definition may be the top-level object itself or sit under a "chip" key, and both forms must
// look the same from outside.
TEST(ChipDefParse, WrapperObjectParsesToTheSameData)
{
    ChipDef bare;
    ChipDef wrapped;
    // setOrFail asserts inside its own body, so a failed parse ends the helper and marks the test
    // as failed, but the lines after the call still run.
    setOrFail(bare, kFullDefinition);
    setOrFail(wrapped, R"({"chip":)" + kFullDefinition + "}");
    EXPECT_EQ(observable(bare), observable(wrapped));

    // Equality of the two texts would also hold if both parses lost the same data, so the main
    // values are checked against constants as well.
    EXPECT_EQ(bare.getType(), "c29");
    EXPECT_EQ(bare.getScript(), "local x = 1");
    // The string "two" and the fraction 2.5 are dropped without an error, and the integers keep
    // their order.
    EXPECT_EQ(bare.getDebugCores(), (std::vector<int32_t>{1, 3}));
    // Both names turn up twice, from the sectors and from the certificate ranges, but are listed
    // once each.
    EXPECT_EQ(bare.getDomainTags(), (std::vector<std::string>{"CPU1", "CPU2"}));
    EXPECT_EQ(bare.getFlashBankMode(), 1u);
    // The definition is kept as the text that was passed in, spaces and line breaks included, and
    // is not written anew from the parsed data.
    EXPECT_EQ(bare.getDefinition(), kFullDefinition);
}

// data_width_bytes is the one member that can't be left out; a definition with nothing else is
// complete and takes defaults for the rest.
TEST(ChipDefParse, ArchitectureOnlyDefinitionHasDefaults)
{
    ChipDef chipDef;
    setOrFail(chipDef, R"({"architecture":{"data_width_bytes":2}})");
    EXPECT_TRUE(chipDef.hasDefinition());
    EXPECT_EQ(chipDef.getType(), "");
    // A width of 2 means one address covers two bytes, so the smallest addressable unit is not a
    // byte.
    EXPECT_FALSE(chipDef.lauIsByte());
    EXPECT_EQ(chipDef.getLauInBytes(), 2u);
    // Little endian is the default when "endianness" is missing.
    EXPECT_TRUE(chipDef.isLittleEndian());
    EXPECT_FALSE(chipDef.hasFlashMemory());
    EXPECT_EQ(chipDef.getScript(), "");
    EXPECT_TRUE(chipDef.getDomainTags().empty());

    // Starts with other text to prove that the failing call empties the string instead of leaving
    // it alone.
    std::string map = "stale";
    EXPECT_FALSE(chipDef.getGdbMemoryMap(map)); // no flash, no RAM
    EXPECT_EQ(map, "");

    // Number of keys 0: the key field has no inputs.
    rapidjson::StringBuffer fieldsText;
    rapidjson::StringBuffer valuesText;
    // This overload writes into writers owned by the caller. It adds members to an object that is
    // already open, so StartObject must come before the call and EndObject after it.
    FormJsonWriter fields(fieldsText);
    FormJsonWriter values(valuesText);
    values.StartObject();
    fields.StartObject();
    EXPECT_TRUE(chipDef.getCsmKeyConfigurator(fields, values));
    values.EndObject();
    EXPECT_STREQ(valuesText.GetString(), R"({"keys":[]})");

    // CRC range start 0xFFFFFFFF, end 0: nothing is ever inside it.
    std::pair<unsigned int, std::vector<uint8_t>> segment;
    EXPECT_FALSE(chipDef.calcCrcSegment({{0, {1, 2}}, {0x8000, {1, 2}}}, segment));
    EXPECT_EQ(chipDef.getLastError(), "No data found in CRC range.");

    // Part mask 0: the part check is off.
    std::string message;
    EXPECT_TRUE(chipDef.checkPartId(0xDEADBEEF, message));
}

// Covers the default of the otp flag, the numbering of erasable sectors and how domain names are
// normalised.
TEST(ChipDefParse, SectorFlagsAndDomains)
{
    ChipDef chipDef;
    setOrFail(chipDef, withBanks("[" + bank("B0", sector("S0", 0, 99) + "," + R"({"tag":"S1","range":[100,199],"otp":false})"
                                                      + "," + sector("S2", 200, 299, true) + ","
                                                      + sector("S3", 300, 399, false, "cpu3"))
                                 + "]"));
    // S0 (no "otp") and S1 (otp false) both count as erasable; S2 does not.
    std::string tag;
    // The second argument counts erasable sectors only. S0 is 0, S1 is 1, S2 is passed over as it
    // is OTP, and S3 gets 2 although it stands fourth in the bank.
    ASSERT_TRUE(chipDef.getErasableSectorTag(0, 1, tag));
    EXPECT_EQ(tag, "S1");
    ASSERT_TRUE(chipDef.getErasableSectorTag(0, 2, tag));
    EXPECT_EQ(tag, "S3");
    // Three of the four sectors are erasable, so index 3 is one past the end and the call reports
    // failure.
    EXPECT_FALSE(chipDef.getErasableSectorTag(0, 3, tag));
    // Sectors without a domain count as CPU1, and "cpu3" comes back in upper case.
    EXPECT_EQ(chipDef.getDomainTags(), (std::vector<std::string>{"CPU1", "CPU3"}));
}

// Certificates can be a single range, a list of ranges or an object with names. The first two
// forms take their names from the position: CPU1, CPU2, CPU3.
TEST(ChipDefParse, CertificateForms)
{
    // Each block holds the name, start and size to expect. Both ends of a range are included, so
    // the size is end - start + 1: [256,511] gives 256 and [20,20] gives 1. When a name appears
    // twice in an object the later range wins, so the last row expects 64 and not 0.
    struct Case
    {
        std::string cert;
        std::vector<std::tuple<std::string, uint32_t, uint32_t>> blocks;
    } cases[] = {
        {"[256,511]", {{"CPU1", 256, 256}}},
        {"[[0,9],[10,19]]", {{"CPU1", 0, 10}, {"CPU2", 10, 10}}},
        {"[[0,9],[10,19],[20,20]]", {{"CPU1", 0, 10}, {"CPU2", 10, 10}, {"CPU3", 20, 1}}},
        {R"({"cpu1":[0,15],"HSM":[32,47]})", {{"cpu1", 0, 16}, {"HSM", 32, 16}}},
        {R"({"CPU1":[0,15],"CPU1":[64,79]})", {{"CPU1", 64, 16}}},
    };
    for (const auto& c : cases)
    {
        ChipDef chipDef;
        setOrFail(chipDef, chip(R"("cert":)" + c.cert));
        std::vector<std::string> names;
        for (const auto& [name, expectedStart, expectedSize] : c.blocks)
        {
            uint32_t start = 0;
            uint32_t size = 0;
            // Asserted, because start and size mean nothing for the comparisons below when the
            // lookup fails.
            ASSERT_TRUE(chipDef.getCertificateAddressRange(name, start, size)) << c.cert << " " << name;
            EXPECT_EQ(start, expectedStart) << c.cert;
            EXPECT_EQ(size, expectedSize) << c.cert;
            names.push_back(name);
        }
        // Certificate names count as domains, as written.
        std::sort(names.begin(), names.end());
        // The lists must be equal, so this also shows that no default CPU1 is added when there are
        // no sectors.
        EXPECT_EQ(chipDef.getDomainTags(), names) << c.cert;
    }
    ChipDef chipDef;
    setOrFail(chipDef, chip(R"("cert":{"cpu1":[0,15]})"));
    uint32_t start = 0;
    uint32_t size = 0;
    EXPECT_FALSE(chipDef.getCertificateAddressRange("CPU1", start, size)); // exact, case-sensitive
}

// Ignoring depends on the outer type. A part identity that is a string is skipped here, while one
// that is an object with wrong content is rejected in the table above.
TEST(ChipDefParse, IgnoredMembers)
{
    ChipDef chipDef;
    // A part identity that is no object and debug cores that are no array are ignored; so are unknown keys.
    setOrFail(chipDef, chip(R"("part_identity":"F29H85x","debug_cores":5,"colour":"blue")"));
    EXPECT_TRUE(chipDef.getDebugCores().empty());
    std::string message;
    // With the part identity ignored there is nothing to compare against, so any id passes.
    EXPECT_TRUE(chipDef.checkPartId(1, message));
}

TEST(ChipDefParse, ScriptBase64SkipsForeignCharacters)
{
    // Each Base64 character carries 6 bits, and only full bytes are kept. "YQ" has 12 bits and
    // gives one byte; the extra Z in "YWJjZ" adds 6 bits, too few for another. Padding is
    // optional. The doubled backslashes reach the JSON text as escapes, so the decoder sees real
    // line breaks.
    struct Case
    {
        std::string encoded;
        std::string decoded;
    } cases[] = {
        {"bG9jYWwgeCA9IDE=", "local x = 1"},
        {"bG9jYWwg\\neCA9\\r\\nIDE=", "local x = 1"},
        {"bG9jYWwgeCA9IDE", "local x = 1"}, // unpadded
        {"bG9j*YWwg!eCA9 IDE=", "local x = 1"},
        {"YQ==", "a"},
        {"YQ", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZ", "abc"}, // a lone final character makes no byte
    };
    for (const auto& c : cases)
    {
        ChipDef chipDef;
        // The encoded text is pasted between the quotes as it is, so a row must be valid inside a
        // JSON string.
        setOrFail(chipDef, chip(R"("script":")" + c.encoded + "\""));
        EXPECT_EQ(chipDef.getScript(), c.decoded) << c.encoded;
    }
}

// A failed set must not leave the object with the old definition or with a mix of old and new.
TEST(ChipDefParse, FailedSetDropsThePreviousDefinition)
{
    ChipDef chipDef;
    EXPECT_FALSE(chipDef.hasDefinition());
    EXPECT_EQ(chipDef.getLastError(), "");

    setOrFail(chipDef, kFullDefinition);
    EXPECT_TRUE(chipDef.hasDefinition());
    // Valid JSON with a width that is not allowed, so the failure comes from the checks on the
    // values and not from the JSON parser.
    EXPECT_FALSE(chipDef.set("target", R"({"architecture":{"data_width_bytes":3}})"));
    EXPECT_EQ(chipDef.getLastError(), "Invalid value for data_width_bytes.");
    EXPECT_FALSE(chipDef.hasDefinition());
    // The stored text, the type and the flash are each checked, since they were all filled by the
    // successful set before.
    EXPECT_EQ(chipDef.getDefinition(), "");
    EXPECT_EQ(chipDef.getType(), "");
    EXPECT_FALSE(chipDef.hasFlashMemory());

    // A later success keeps the earlier error text; callers read it only after a failure.
    setOrFail(chipDef, chip());
    EXPECT_TRUE(chipDef.hasDefinition());
    EXPECT_EQ(chipDef.getLastError(), "Invalid value for data_width_bytes.");
}

// Swaps the two bytes of each pair in place. With an odd length the last byte has no partner and
// stays where it is.
TEST(ChipDefParse, FlipBytes)
{
    std::vector<uint8_t> bytes{1, 2, 3, 4};
    ChipDef::flipBytes(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 1, 4, 3}));
    std::vector<uint8_t> odd{1, 2, 3};
    ChipDef::flipBytes(odd);
    EXPECT_EQ(odd, (std::vector<uint8_t>{2, 1, 3}));
    // An empty list is worth its own check, because size() - 1 on an unsigned size would wrap to a
    // huge number.
    std::vector<uint8_t> empty;
    ChipDef::flipBytes(empty);
    EXPECT_TRUE(empty.empty());
}

// 1024 is the highest number of keys allowed; the table of rejected texts holds the other side of
// the limit, 1025.
TEST(ChipDefParse, KeyCountUpToTheLimitIsAccepted)
{
    ChipDef chipDef;
    EXPECT_TRUE(chipDef.set("", chip(R"("security":{"num_keys":1024,"key_size_bytes":4})"))) << chipDef.getLastError();
}
