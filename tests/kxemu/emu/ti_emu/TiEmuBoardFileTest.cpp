// Board files of "xds:" ports: every probe with every MCU family against the fixture files, the driver
// settings, the refusals, and a file that belongs to this object alone.
#include "TiEmuTempDirectory.h"
#include "kxemu/emu/ti_emu/TiEmuBoardFile.h"

#include "image/JsonParse.h"
#include "image/LogSinkForwarding.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace {

// Each row pairs one spelling of an adapter name with the header fixture its board file must start
// with. Names are written in mixed case on purpose, since the result must not depend on it. The
// two flags pick the expected driver family and whether the 29H850 pass applies.
struct Probe
{
    const char* adapter; // as the description writes it
    const char* header;  // the fixture's name without "-serial.txt" / ".txt"
    // Selects driver560 instead of driver510 for the expected settings, and kC29SettingsXds2xx
    // instead of kC29SettingsXds110 for the 29H850.
    bool xds2xx;
    // Leaves the probe out of the 29H850 pass, because that pair is refused;
    // RefusedDescriptionsWriteNoFile checks the refusal.
    bool xds100;
};

// Several adapter names may share one header: XDS200, xds220 and XDS2xx must all produce the
// xds2xx text.
const Probe kProbes[] = {
    {"XDS100V1", "xds100v1", false, true},  {"xds100v2", "xds100v2", false, true},
    {"Xds100v3", "xds100v3", false, true},  {"xds110", "xds110", false, false},
    {"XDS110-2W", "xds110-2w", false, false}, {"XDS200", "xds2xx", true, false},
    {"xds220", "xds2xx", true, false},       {"XDS2xx", "xds2xx", true, false},
};

// Targets whose settings hold a single element, so one core name and one driver per probe kind
// describe the whole expected result. The 29H850 has several elements and is handled apart from
// this table.
struct Family
{
    const char* target;  // as the description writes it
    const char* section; // fixture
    // Expected value of params.core; it is the same for both driver families.
    const char* core;
    // Expected driver when Probe::xds2xx is false, which includes the XDS100 and XDS110 rows.
    const char* driver510;
    const char* driver560;
};

const Family kFamilies[] = {
    {"c280", "family-c280.txt", "xds2xx/c28xx", "tixds28x", "tixds560c28x"},
    {"Concerto", "family-concerto.txt", "xds2xx/cortex_m3_0", "tixds510cortexm", "tixds560cortexm"},
    {"concerto36", "family-concerto36.txt", "xds2xx/cortex_m3_0", "tixds510cortexm", "tixds560cortexm"},
    {"delfino2", "family-delfino2.txt", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x"},
    {"piccolo4", "family-piccolo4.txt", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x"},
    {"Delfino3", "family-delfino3.txt", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x"},
    {"28P650", "family-28p650.txt", "xds2xx/c28xx_cpu1", "tixds28x", "tixds560c28x"},
    {"piccolo3", "family-piccolo3.txt", "xds2xx/c28xx", "tixds28x", "tixds560c28x"},
};

// Compared as whole text, so member order counts as well as content. The two SEC-AP elements come
// first, and their apSelectNumber repeats the port property (2, then 3). CPU1, the Cortex-M4, CPU2
// and CPU3 follow, and an element's position becomes its access port number when an adapter
// connects.
const std::string kC29SettingsXds110 =
    R"({"settings":[)"
    R"({"params":{"properties":[{"name":"HSM SEC-AP port","value":"2"},{"name":"HSM SEC-AP version","value":"1"}],)"
    R"("core":"xds2xx/sec_ap_hsm","apSelectNumber":2},"driver":"tixds510sec_ap"},)"
    R"({"params":{"properties":[{"name":"C29 SEC-AP port","value":"3"},{"name":"C29 SEC-AP version","value":"1"}],)"
    R"("core":"xds2xx/sec_ap_c29","apSelectNumber":3},"driver":"tixds510sec_ap"},)"
    R"({"params":{"core":"xds2xx/c29xx_cpu1"},"driver":"tixds510c29x"},)"
    R"({"params":{"core":"xds2xx/cortex_m4_0"},"driver":"tixds510cortexm"},)"
    R"({"params":{"core":"xds2xx/c29xx_cpu2"},"driver":"tixds510c29x"},)"
    R"({"params":{"core":"xds2xx/c29xx_cpu3"},"driver":"tixds510c29x"}]})";

// The same six elements in the same order; the drivers differ just in their prefix, tixds560
// instead of tixds510.
const std::string kC29SettingsXds2xx =
    R"({"settings":[)"
    R"({"params":{"properties":[{"name":"HSM SEC-AP port","value":"2"},{"name":"HSM SEC-AP version","value":"1"}],)"
    R"("core":"xds2xx/sec_ap_hsm","apSelectNumber":2},"driver":"tixds560sec_ap"},)"
    R"({"params":{"properties":[{"name":"C29 SEC-AP port","value":"3"},{"name":"C29 SEC-AP version","value":"1"}],)"
    R"("core":"xds2xx/sec_ap_c29","apSelectNumber":3},"driver":"tixds560sec_ap"},)"
    R"({"params":{"core":"xds2xx/c29xx_cpu1"},"driver":"tixds560c29x"},)"
    R"({"params":{"core":"xds2xx/cortex_m4_0"},"driver":"tixds560cortexm"},)"
    R"({"params":{"core":"xds2xx/c29xx_cpu2"},"driver":"tixds560c29x"},)"
    R"({"params":{"core":"xds2xx/c29xx_cpu3"},"driver":"tixds560c29x"}]})";

// Text is spliced in without escaping, so `more` must be empty or start with a comma and hold
// complete JSON members. For example, "XDS100V2", "c280" and `,"pid":0` give
// {"adapter":"XDS100V2","target":"c280","pid":0}.
std::string description(const std::string& adapter, const std::string& target, const std::string& more = "")
{
    return R"({"adapter":")" + adapter + R"(","target":")" + target + "\"" + more + "}";
}

// ,"c29_cores":[2,2,...] with `count` cores.
std::string coreList(int count)
{
    std::string list = R"(,"c29_cores":[)";
    // The first element goes in without a comma, so coreList(3) ends in [2,2,2]. Repeating one
    // number leaves the length as the sole variable, which is what the limit of 64 cores is tested
    // with.
    for (int i = 0; i < count; ++i)
        list += i ? ",2" : "2";
    return list + "]";
}

// The core names of the settings' elements, in order.
std::vector<std::string> coresOf(const std::string& settings)
{
    rapidjson::Document document;
    // GoogleTest's ASSERT macros need a function returning void, so this helper, which returns a
    // value, has to use EXPECT.
    EXPECT_TRUE(parseJson(document, settings)) << settings;
    std::vector<std::string> cores;
    for (const auto& element : document["settings"].GetArray())
        cores.emplace_back(element["params"]["core"].GetString());
    return cores;
}

class TiEmuBoardFileTest : public testing::Test
{
protected:
    // GoogleTest builds a fresh fixture object for each test, so each one starts with its own
    // directory. Boards declared in a test body are destroyed before this member, which lets them
    // remove their files first.
    TiEmuTempDirectory temporary;
};

} // namespace

// Expected text is always header fixture plus family fixture, so the two halves vary
// independently. Eight probes, with and without serial number, times eight families give 128
// files; the five probes that are not XDS100 add ten more for the 29H850.
TEST_F(TiEmuBoardFileTest, EveryProbeWithEveryFamilyWritesTheFixtureOwnerOnly)
{
    for (const Probe& probe : kProbes)
        for (const bool serial : {false, true})
        {
            const std::string header = boardFixture(std::string(probe.header) + (serial ? "-serial.txt" : ".txt"));
            // The number must stay L1234, because the "-serial" fixtures are compared byte for
            // byte with the file written from it.
            const std::string more = serial ? R"(,"serial_number":"L1234")" : "";
            for (const Family& family : kFamilies)
            {
                SCOPED_TRACE(std::string(probe.adapter) + " " + family.target + (serial ? " with serial" : ""));
                // A new object per combination: its destructor removes the file at the end of the
                // iteration, which the check of the empty directory after the loops relies on.
                TiEmuBoardFile board;
                ASSERT_TRUE(board.create(description(probe.adapter, family.target, more))) << board.lastError();
                EXPECT_EQ(board.path().parent_path(), temporary.path());
                EXPECT_EQ(fileText(board.path()), header + boardFixture(family.section));
                // Octal 0600 is read and write for the owner and nothing for group or others.
                EXPECT_EQ(fileMode(board.path()), 0600u);
                // Pins the exact JSON text. For xds110 with c280 it is
                // {"settings":[{"params":{"core":"xds2xx/c28xx"},"driver":"tixds28x"}]}; for
                // XDS200 the driver becomes tixds560c28x.
                EXPECT_EQ(board.getGtiSettings(),
                          std::string(R"({"settings":[{"params":{"core":")") + family.core + R"("},"driver":")" +
                              (probe.xds2xx ? family.driver560 : family.driver510) + R"("}]})");
            }
            if (probe.xds100)
                continue;
            SCOPED_TRACE(std::string(probe.adapter) + " 29h850");
            TiEmuBoardFile board;
            // Without a c29_cores member the device gets its full set of cores, the same fixture
            // that an empty list must give in C29CoreListsPickTheSettingsAndTheDeviceLines.
            ASSERT_TRUE(board.create(description(probe.adapter, "29H850", more))) << board.lastError();
            EXPECT_EQ(fileText(board.path()), header + boardFixture("family-29h850.txt"));
            EXPECT_EQ(board.getGtiSettings(), probe.xds2xx ? kC29SettingsXds2xx : kC29SettingsXds110);
        }
    EXPECT_TRUE(temporary.entries().empty());
}

TEST_F(TiEmuBoardFileTest, TheNameIsFourGroupsOfHexadecimalDigits)
{
    TiEmuBoardFile board;
    const std::string name = board.path().filename().string();
    ASSERT_EQ(name.size(), 19u) << name;
    // Four groups of four digits and three dashes make 19 characters. The dashes sit at indexes 4,
    // 9 and 14, where i % 5 is 4. The cast is needed because std::isxdigit is undefined for
    // negative char values.
    for (std::size_t i = 0; i < name.size(); ++i)
        EXPECT_TRUE(i % 5 == 4 ? name[i] == '-' : std::isxdigit(static_cast<unsigned char>(name[i]))) << name;
    // The path is settled at construction, but nothing exists there until create() succeeds.
    EXPECT_FALSE(fs::exists(board.path()));
}

TEST_F(TiEmuBoardFileTest, TheProductIdentifierOfAnXds100DefaultsByVersion)
{
    struct Case
    {
        const char* adapter;
        // Raw JSON spliced into the description; an empty text leaves the member out.
        const char* pid;
        const char* header;
        // The line as the fixture has it, which is the probe version's default; expectedLine is
        // what must stand in its place.
        const char* defaultLine;
        const char* expectedLine;
    };
    // A pid of 0 counts as not given, so the version's default stays: 0xa6d0 for V1 and V2, 0xa6d1
    // for V3. Any other value is written in hexadecimal, so 4660 becomes 0x1234.
    const Case cases[] = {
        {"XDS100V1", "", "xds100v1.txt", "usb_pid=0xa6d0", "usb_pid=0xa6d0"},
        {"XDS100V2", R"(,"pid":0)", "xds100v2.txt", "usb_pid=0xa6d0", "usb_pid=0xa6d0"},
        {"XDS100V3", "", "xds100v3.txt", "usb_pid=0xa6d1", "usb_pid=0xa6d1"},
        {"XDS100V2", R"(,"pid":4660)", "xds100v2.txt", "usb_pid=0xa6d0", "usb_pid=0x1234"},
        {"XDS100V3", R"(,"pid":4660)", "xds100v3.txt", "usb_pid=0xa6d1", "usb_pid=0x1234"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.adapter) + c.pid);
        TiEmuBoardFile board;
        ASSERT_TRUE(board.create(description(c.adapter, "c280", c.pid))) << board.lastError();
        const std::string header = boardFixture(c.header);
        // Replacing a text that is not found returns the input unchanged, so a changed fixture
        // would otherwise surface as a puzzling mismatch below. The indent and the newline make
        // sure the whole line is matched.
        ASSERT_NE(header.find(std::string("  ") + c.defaultLine + "\n"), std::string::npos);
        EXPECT_EQ(fileText(board.path()),
                  boost::algorithm::replace_first_copy(header, c.defaultLine, c.expectedLine) +
                      boardFixture("family-c280.txt"));
    }
}

// One core list steers two outputs that follow different rules: the device lines in the file and
// the elements of the settings. Both are checked from the same create() call so that they cannot
// drift apart.
TEST_F(TiEmuBoardFileTest, C29CoreListsPickTheSettingsAndTheDeviceLines)
{
    struct Case
    {
        const char* cores;
        const char* section;
        std::vector<std::string> expected;
    };
    // With [1,2] the CPU3 element disappears, leaving five. With [2,3] all six remain, since CPU1
    // is kept in the settings even when it is not listed. An empty list means the full set, not a
    // device without cores.
    const Case cases[] = {
        {R"(,"c29_cores":[1,2])", "family-29h850-cores-1-2.txt",
         {"xds2xx/sec_ap_hsm", "xds2xx/sec_ap_c29", "xds2xx/c29xx_cpu1", "xds2xx/cortex_m4_0", "xds2xx/c29xx_cpu2"}},
        // CPU1 keeps its element; the device section lists only the cores given.
        {R"(,"c29_cores":[2,3])", "family-29h850-cores-2-3.txt",
         {"xds2xx/sec_ap_hsm", "xds2xx/sec_ap_c29", "xds2xx/c29xx_cpu1", "xds2xx/cortex_m4_0", "xds2xx/c29xx_cpu2",
          "xds2xx/c29xx_cpu3"}},
        {R"(,"c29_cores":[])", "family-29h850.txt",
         {"xds2xx/sec_ap_hsm", "xds2xx/sec_ap_c29", "xds2xx/c29xx_cpu1", "xds2xx/cortex_m4_0", "xds2xx/c29xx_cpu2",
          "xds2xx/c29xx_cpu3"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.cores);
        TiEmuBoardFile board;
        ASSERT_TRUE(board.create(description("XDS110", "29h850", c.cores))) << board.lastError();
        EXPECT_EQ(fileText(board.path()), boardFixture("xds110.txt") + boardFixture(c.section));
        EXPECT_EQ(coresOf(board.getGtiSettings()), c.expected);
    }
}

// Core numbers are range-checked by nothing but the 32-bit integer type, so the two extremes must
// come through as plain text in the name and the address.
TEST_F(TiEmuBoardFileTest, AnyIntegerIsACoreNumber)
{
    TiEmuBoardFile board;
    ASSERT_TRUE(board.create(description("XDS2XX", "29h850", R"(,"c29_cores":[-2147483648,2147483647,1])")))
        << board.lastError();
    const std::string text = fileText(board.path());
    // The address is text put together from "0x01", the core number less one, and "000". For
    // -2147483648 the middle part is -2147483649, which no longer fits in 32 bits, so the
    // subtraction needs a wider type.
    EXPECT_NE(text.find("\n      @ c29xx_cpu-2147483648 family=tms320c29xx irbits=0 drbits=0 address=0x01-2147483649000 "
                        "identify=0x02000000\n"),
              std::string::npos)
        << text;
    // The same rule at the other end: 2147483647 less one gives 0x01, 2147483646 and 000 joined
    // together.
    EXPECT_NE(text.find("\n      @ c29xx_cpu2147483647 family=tms320c29xx irbits=0 drbits=0 address=0x012147483646000 "),
              std::string::npos)
        << text;
    // Two SEC-AP elements, CPU1, the Cortex-M4 and one element for each of the two extreme numbers
    // make six; the listed 1 adds none because CPU1 is already there.
    EXPECT_EQ(coresOf(board.getGtiSettings()).size(), 6u);

    // The largest list that is accepted; RefusedDescriptionsWriteNoFile takes the other side of
    // the limit with 65. Repeated numbers do not cause a refusal.
    TiEmuBoardFile most;
    EXPECT_TRUE(most.create(description("XDS2XX", "29h850", coreList(64))))
        << most.lastError();
}

// A refusal must leave no trace beyond its error text: no settings, no file, and a log record just
// where the probe step gives a reason of its own.
TEST_F(TiEmuBoardFileTest, RefusedDescriptionsWriteNoFile)
{
    struct Case
    {
        std::string description;
        std::string error;
        std::string logged; // the probe step's own reason, in the log only
    };
    // The messages show the normalised names, not the spelling given: "xds110" is reported as
    // 'XDS110' and "Delfino9" as delfino9. Both integer checks are strict about type, so "0x1234"
    // as a string and 2.5 are refused rather than converted.
    const Case cases[] = {
        {description("XDS100V2", "29h850"), "Unable to create a board file for 'XDS100V2'.",
         "Target 29h850 not supported for XDS100."},
        {description("xds110", "Delfino9"), "Unable to create a board file for 'XDS110'.",
         "Target delfino9 not supported."},
        {description("XDS560", "c280"), "Unsupported adapter 'XDS560'.", ""},
        {R"({"adapter":"XDS110"})", "Unable to parse configuration (the member 'target' is missing.)", ""},
        {R"({"adapter":"XDS110","target":7})", "Unable to parse configuration (the member 'target' is not a string.)",
         ""},
        {description("XDS100V2", "c280", R"(,"pid":"0x1234")"),
         "Unable to parse configuration (the member 'pid' is not an integer.)", ""},
        {description("XDS110", "29h850", R"(,"c29_cores":[1,2.5])"),
         "Unable to parse configuration (an element of 'c29_cores' is not an integer.)", ""},
        {"[1]", "Unable to parse configuration (the description is not a JSON object.)", ""},
        {description("XDS110", "29h850", coreList(65)),
         "Unable to parse configuration (the member 'c29_cores' lists more than 64 cores.)", ""},
    };
    std::vector<std::string> records;
    installLogSink([&records](LoggingProvider::SeverityLevel, std::string text, std::string) {
        records.push_back(text);
    });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        // Drops the records of the previous case so that the comparison below sees this case's
        // alone.
        records.clear();
        {
            TiEmuBoardFile board;
            EXPECT_FALSE(board.create(c.description));
            EXPECT_EQ(board.lastError(), c.error);
            EXPECT_EQ(board.getGtiSettings(), "");
            // Checked while the board is still alive; after its destructor a missing file would
            // prove nothing.
            EXPECT_FALSE(fs::exists(board.path()));
        }
        // Compared after the board is gone, so a record written by its destructor would fail the
        // case too. An empty `logged` demands that nothing at all was logged.
        EXPECT_EQ(records, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    }
    // The installed lambda refers to the local `records`, so it has to be replaced before that
    // vector goes out of scope.
    installLogSink(LogSink());
    TiEmuBoardFile notJson;
    EXPECT_FALSE(notJson.create("{"));
    // The parser's own wording is left open; rfind with position 0 tests just that the error
    // starts with the fixed part.
    EXPECT_EQ(notJson.lastError().rfind("Unable to parse configuration (", 0), 0u) << notJson.lastError();
    EXPECT_TRUE(temporary.entries().empty());
}

TEST_F(TiEmuBoardFileTest, ASerialNumberWithAControlCharacterIsRefused)
{
    for (const char* serial : {R"(L12\n34)", R"(L12\r34)", R"(L1234\u0000)", R"(\tL1234)", R"(L\u007f)"})
    {
        SCOPED_TRACE(serial);
        TiEmuBoardFile board;
        EXPECT_FALSE(board.create(description("XDS110", "c280", std::string(R"(,"serial_number":")") + serial + "\"")));
        EXPECT_EQ(board.lastError(),
                  "Unable to parse configuration (the member 'serial_number' holds a control character.)");
        EXPECT_FALSE(fs::exists(board.path()));
    }
    // Other printable characters are the probe's business.
    TiEmuBoardFile board;
    EXPECT_TRUE(board.create(description("XDS2XX", "c280", R"(,"serial_number":"A-1 b=2")")));
    // A blank and an equals sign reach the file unchanged, with the value running to the end of
    // the line.
    EXPECT_NE(fileText(board.path()).find("\n  ecom_serial=A-1 b=2\n"), std::string::npos);
}

// Creation must fail if the path is occupied in any of three ways: by a regular file, by a link to
// a file, or by a link to nothing.
TEST_F(TiEmuBoardFileTest, AnythingAlreadyAtThePathIsLeftAlone)
{
    const fs::path path = temporary.path() / "board";
    const fs::path victim = temporary.path() / "victim";
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the board is tried.
    std::ofstream(victim.string()) << "precious";
    for (const bool link : {false, true})
    {
        SCOPED_TRACE(link ? "symbolic link" : "file");
        if (link)
            fs::create_symlink(victim, path);
        else
            std::ofstream(path.string()) << "someone's";
        {
            TiEmuBoardFile board(path);
            EXPECT_FALSE(board.create(description("XDS110", "c280")));
            EXPECT_EQ(board.lastError(), "Unable to create a board file: '" + path.string() + "'.");
        }
        EXPECT_EQ(fileText(victim), "precious");
        // symlink_status looks at the link itself; fs::status would follow it and report the
        // victim's type.
        EXPECT_EQ(fs::symlink_status(path).type(), link ? fs::symlink_file : fs::regular_file);
        if (!link)
        {
            EXPECT_EQ(fileText(path), "someone's");
        }
        // Removes the link, not its target, so the victim survives and the path is free for the
        // next round.
        fs::remove(path);
    }
    // A dangling link is not followed to create its target either.
    fs::create_symlink(temporary.path() / "nowhere", path);
    {
        TiEmuBoardFile board(path);
        EXPECT_FALSE(board.create(description("XDS110", "c280")));
    }
    EXPECT_FALSE(fs::exists(temporary.path() / "nowhere"));
    // fs::exists follows links and would be false for a dangling one, so the link is looked for
    // with is_symlink.
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(TiEmuBoardFileTest, OnlyTheFileThisObjectMadeIsRemoved)
{
    {
        // Destroying an object that never called create() must be harmless and leave the directory
        // empty.
        TiEmuBoardFile unused;
    }
    EXPECT_TRUE(temporary.entries().empty());

    const fs::path path = temporary.path() / "board";
    {
        TiEmuBoardFile board(path);
        ASSERT_TRUE(board.create(description("XDS110", "c280")));
        // Someone else's file now sits at the path.
        fs::remove(path);
        // The file has the same name but is not the one the object made, so a destructor that went
        // by the path alone would delete it.
        std::ofstream(path.string()) << "someone's";
    }
    EXPECT_EQ(fileText(path), "someone's");
    // Frees the path, because create() refuses one that is occupied by a file the object did not
    // make.
    fs::remove(path);
    {
        TiEmuBoardFile board(path);
        ASSERT_TRUE(board.create(description("XDS110", "c280")));
        // Made again by the same object: the earlier file is its own and gives way.
        ASSERT_TRUE(board.create(description("XDS2XX", "c280")));
        // The text is entirely that of the second description; nothing of the XDS110 header may
        // remain.
        EXPECT_EQ(fileText(path), boardFixture("xds2xx.txt") + boardFixture("family-c280.txt"));
    }
    EXPECT_TRUE(temporary.entries().empty());
}
