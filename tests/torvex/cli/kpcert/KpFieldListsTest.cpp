// mkkpcert's field lists, option records and hexadecimal values.
#include "torvex/cli/kpcert/KpFieldLists.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/program_options/variables_map.hpp>

namespace po = boost::program_options;
using cli::KpFieldSet;

namespace {

// A null `value` leaves the map empty, so the option counts as absent, which is a different case
// from an option given with empty text. The value is boxed as std::string because boost::any
// returns only the exact type stored, and a `const char*` would not read back as a string. The
// `false` marks it as given rather than defaulted.
po::variables_map optionsWith(const char* name, const char* value)
{
    po::variables_map options;
    if (value != nullptr)
        options.insert({name, po::variable_value(boost::any(std::string(value)), false)});
    return options;
}

// Names come out in the set's own order, so the expected texts are alphabetical whatever order the
// list was typed in: "keys, MSV" becomes "bmek,bmpk,msv,smek,smpk".
std::string joined(const KpFieldSet& fields)
{
    std::string text;
    for (const auto& name : fields)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

TEST(KpFieldLists, ListsAndGroupWords)
{
    // "none" adds nothing and clears nothing, so it makes no difference before or after "smpk".
    // Group words expand in place and may overlap single names: "smpk,smpk,keys" ends as four
    // names. Blanks around names and empty entries are dropped, so " \tsr-ssu ,, ext-otp," yields
    // two.
    const struct
    {
        const char* value; // nullptr: the option is absent
        // Takes effect only when the option is absent. The row with "" and the default "keys"
        // expects no fields, because an empty value still counts as given.
        const char* defaultText;
        const char* fields;
    } cases[] = {
        {"keys, MSV", "none", "bmek,bmpk,msv,smek,smpk"},
        {"Smpk", "none", "smpk"},
        {"none,smpk", "none", "smpk"},
        {"smpk,none", "none", "smpk"},
        {"", "keys", ""},
        {nullptr, "keys", "bmek,bmpk,smek,smpk"},
        {nullptr, "none", ""},
        {"all", "none", "bmek,bmpk,ext-otp,keycnt,keyrev,mek-opt,mpk-opt,msv,smek,smpk,sr-app,sr-hsmrt,sr-sbl,sr-ssu"},
        {"swrev", "none", "sr-app,sr-hsmrt,sr-sbl,sr-ssu"},
        {" \tsr-ssu ,, ext-otp,", "none", "ext-otp,sr-ssu"},
        {"smpk,smpk,keys", "none", "bmek,bmpk,smek,smpk"},
    };
    for (const auto& c : cases)
    {
        // State and set are new for each row, so neither a message nor a name can carry over from
        // the row before.
        cli::AuthoringStateRecord state;
        KpFieldSet fields;
        EXPECT_TRUE(cli::parseFieldList(state, optionsWith("protect", c.value), "protect", c.defaultText, fields))
            << (c.value != nullptr ? c.value : "(absent)");
        EXPECT_EQ(c.fields, joined(fields)) << (c.value != nullptr ? c.value : "(absent)");
        EXPECT_TRUE(state.message.empty());
    }
}

TEST(KpFieldLists, BadNameStopsTheListWithStatusTwo)
{
    // Parsing goes left to right and ends at the first unknown name. In "msv, Keys Extra ,smek"
    // msv is stored, the second entry is trimmed and lower-cased for the message with its inner
    // blank kept, and smek is not reached. A semicolon does not separate names, so "smpk;bmpk" is
    // one bad name.
    const struct
    {
        const char* option;
        const char* value;
        const char* message;
        // The output set is not rolled back on failure; it keeps the names accepted before the bad
        // one.
        const char* fieldsBefore;
    } cases[] = {
        {"protect", "smpk,,foo", "Invalid --protect field 'foo'.", "smpk"},
        {"override", "msv, Keys Extra ,smek", "Invalid --override field 'keys extra'.", "msv"},
        {"keys", "0x1", "Invalid --keys field '0x1'.", ""},
        {"keys", "smpk;bmpk", "Invalid --keys field 'smpk;bmpk'.", ""},
    };
    for (const auto& c : cases)
    {
        cli::AuthoringStateRecord state;
        KpFieldSet fields;
        EXPECT_FALSE(cli::parseFieldList(state, optionsWith(c.option, c.value), c.option, "none", fields));
        EXPECT_EQ(c.message, state.message);
        EXPECT_EQ(2, state.exitStatus);
        EXPECT_EQ(c.fieldsBefore, joined(fields));
    }
}

TEST(KpFieldLists, FieldAndKeyFieldOptions)
{
    const KpFieldSet protect = {"bmek", "msv", "smpk"};
    const KpFieldSet override = {"bmek", "keycnt"};
    const KpFieldSet keys = {"smpk", "smek"};
    // Prints the four flags as digits in the order program, write protect, read protect, override,
    // so one text comparison checks the whole record.
    const auto bytes = [](const cli::KpFieldOptions& o)
    {
        return std::to_string(o.program) + std::to_string(o.writeProtect) + std::to_string(o.readProtect) +
               std::to_string(o.override);
    };
    // Being in `protect` sets both protection flags together, and being in `override` sets only
    // the last one. The program flag is set even for sr-sbl, which is in neither set.
    EXPECT_EQ("1110", bytes(cli::fieldOptions(protect, override, "msv")));
    EXPECT_EQ("1001", bytes(cli::fieldOptions(protect, override, "keycnt")));
    EXPECT_EQ("1000", bytes(cli::fieldOptions(protect, override, "sr-sbl")));
    // For a name among `keys` the result follows the same pattern as fieldOptions: smpk is
    // protected, while smek is only programmed.
    EXPECT_EQ("1110", bytes(cli::keyFieldOptions(protect, override, keys, "smpk")));
    EXPECT_EQ("1000", bytes(cli::keyFieldOptions(protect, override, keys, "smek")));
    // Not among the keys: nothing, whatever protect and override say.
    EXPECT_EQ("0000", bytes(cli::keyFieldOptions(protect, override, keys, "bmek")));
}

TEST(KpHexValues, HexToBytes)
{
    // One lower-case "0x" in front and blanks between pairs are accepted. What remains must be a
    // non-empty run of complete pairs, so "01 2" and "abc", with three digits each, are refused,
    // as is the prefix on its own.
    const struct
    {
        const char* text;
        const char* bytes; // nullptr: refused
    } cases[] = {
        {"0x0a0B", "0A0B"},  {"01  02", "0102"}, {"00", "00"},        {"abc", nullptr},
        {"0x", nullptr},     {"", nullptr},      {"zz", nullptr},     {"0X0a", nullptr},
        {"0x0x01", nullptr}, {"01 2", nullptr},  {"0 1 2 ", nullptr}, {"-1", nullptr},
    };
    for (const auto& c : cases)
    {
        // The preset byte tells the outcomes apart: success must replace it, as appending would
        // turn "00" into "EE00", and a refusal must leave it as it was.
        std::vector<uint8_t> bytes = {0xEE};
        const bool accepted = cli::hexToBytes(c.text, bytes);
        EXPECT_EQ(c.bytes != nullptr, accepted) << c.text;
        std::string hex;
        for (uint8_t b : bytes)
        {
            // Room for two digits and the terminating null that snprintf writes.
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", b);
            hex += digits;
        }
        EXPECT_EQ(c.bytes != nullptr ? c.bytes : "EE", hex) << c.text;
    }
}

TEST(KpHexValues, BoundedHexNumbers)
{
    // The limit applies to the value and not to the number of digits, so 24 digits with leading
    // zeros still give 1. "10000000000000000" is 2^64, which would wrap to 0 in 64 bits, and
    // "ffffffffffffffff" cut to 32 bits would look like the permitted maximum; both must be
    // refused.
    const struct
    {
        const char* text;
        uint32_t maximum;
        // Wider than the parsed type, so that 0xFFFFFFFF and the -1 marker can both be held.
        int64_t value; // -1: refused
    } cases[] = {
        {"ffffff", 0xFFFFFF, 0xFFFFFF},
        {"0x00ff", 0xFFFFFF, 0xFF},
        {"000000000000000000000001", 0xFFFFFF, 1},
        {"1000000", 0xFFFFFF, -1},
        {"-1", 0xFFFFFF, -1},
        {"0x", 0xFFFFFF, -1},
        {"0X10", 0xFFFFFF, -1},
        {"", 0xFFFFFF, -1},
        {" 1", 0xFFFFFF, -1},
        {"20", 0x1F, -1},
        {"1f", 0x1F, 0x1F},
        {"3FF", 0x3FF, 0x3FF},
        {"10000000000000000", 0xFFFFFFFF, -1},
        {"ffffffffffffffff", 0xFFFFFFFF, -1},
        {"ffffffff", 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases)
    {
        // An arbitrary start value that has to survive a refusal unchanged.
        uint32_t value = 77;
        EXPECT_EQ(c.value >= 0, cli::parseBoundedHex(c.text, c.maximum, value)) << c.text;
        EXPECT_EQ(c.value >= 0 ? c.value : 77, int64_t{value}) << c.text;
    }
}

} // namespace
