/*
 * Checks how the catalogue handles a package, whose configuration, chip and banner come from the
 * file and not from the loaded definitions. buildPackage() makes one with the real builder and a
 * pass phrase, while handPackage() writes chosen notes into an ELF image, so that faulty
 * definitions can be tried. setBinaryFile() reads the package and registers it under a key hashed
 * from its path, after which names(), activate() and the getters work on that entry. The file's
 * time decides whether a known package is read again, so several tests set it explicitly.
 */
#include "CatalogueTestSupport.h"

#include "../../hex/HexTestSupport.h"
#include "core/RazBuilder.h"
#include "hex/SynchronizedRazIo.h"
#include "image/ElfData.h"
#include "torvex/targets/ChipDef.h"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <sstream>

using namespace catalogue;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The two sectors cover addresses 0 to 8191, which gives the length of 8192 expected below. The
// text must end with the object's closing brace, because chipWithKeys cuts off the last character
// to append a member.
const std::string kChip = R"({"architecture":{"type":"c28x","data_width_bytes":1},"memory":{"flash":{"crc_range":[0,8191],)"
                          R"("alignment":16,"block_size":8,"banks":[{"tag":"B0","sectors":[{"tag":"S0","range":[0,4095]},)"
                          R"({"tag":"S1","range":[4096,8191]}]}]}}})";
const std::string kPassPhrase = "pass-phrase-7Q";

// The extra text is pasted inside the global object, so it must be empty or start with a comma, as
// in ,"speed":2.
std::string recipe(const std::string& extraGlobal = "")
{
    return R"({"global":{"com_if":"jtag","append_crc":true,"bannerhead64":"SGVsbG8=")" + extraGlobal
        + R"(},"editor":{"view":1},"loaders":[{"loader":{"id":"xbl"}}]})";
}

// Builds a package at `package` with the system's own builder from a small hex image; returns its banner.
std::string buildPackage(const fs::path& package, const std::string& targetName, const std::string& recipeText = recipe())
{
    const fs::path hex = package.parent_path() / "image.hex";
    int status = -1;
    // Makes 32 bytes of 0x11 at address 0; srec_cat must be installed on the machine. Its error
    // output is merged into the text that a failed check prints, and status starts at -1 so that
    // it cannot pass by being left unset.
    const std::string output = hextest::runCommand(
        "srec_cat -generate 0x0 0x20 -constant 0x11 -o '" + hex.string() + "' -intel 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    RazBuilder builder;
    EXPECT_TRUE(builder.loadHex(hex, true, 1)) << builder.mErrorString;
    // extend() fills in both strings, and the key it yields must be handed to save(), so the order
    // of load, extend and save is fixed.
    std::string banner, key;
    EXPECT_TRUE(builder.extend(targetName, recipeText, kChip, banner, key)) << builder.mErrorString;
    EXPECT_TRUE(builder.save(package, kPassPhrase, key)) << builder.mErrorString;
    return banner;
}

// A package written note by note, for definitions the builder would never write.
void handPackage(const fs::path& package, const std::vector<std::string>& notes)
{
    ProgData image(true, 1);
    image.addSegment(0, std::vector<uint8_t>{9, 9, 9, 9});
    for (const auto& note : notes)
        image.addNote(note);
    ElfData encoder(image);
    std::ostringstream elf(std::ios::binary);
    // A fatal check ends just this helper. The calling test carries on and would then fail at its
    // own checks.
    ASSERT_TRUE(encoder.save(elf, true)) << encoder.mLastError;
    SynchronizedRazIo io(package);
    SynchronizedRazIo::IoError_t code;
    // Packages made here are opened with an empty pass phrase in the tests below.
    ASSERT_TRUE(io.write(elf.str(), "", "", 1000, &code)) << io.lastError;
}

// Each note carries one definition, so a test can drop or replace a single one and leave the rest
// of the package intact.
const std::string kLoaderNote = R"({"loader":{"id":"xbl"}})";
const std::string kTargetNote = R"({"target_name":"hand"})";
const std::string kChipNote = R"({"chip":)" + kChip + "}";
const std::string kGlobalNote = R"({"global":{"com_if":"jtag"}})";

} // namespace

TEST(CataloguePackage, SelectedPackageYieldsItsConfigurationChipAndBanner)
{
    clearCapturedLogRecords();
    TempDir dir;
    // The mixed-case extension is part of the test: it must still be recognised as a package.
    const fs::path package = dir.path() / "app.RaZ";
    const std::string banner = buildPackage(package, "board");
    ASSERT_THAT(banner, testing::StartsWith("Hello\n"));

    auto catalogue = loadedCatalogue();
    ASSERT_TRUE(catalogue->setBinaryFile(package, kPassPhrase)) << catalogue->mLastError;
    EXPECT_THAT(names(*catalogue), ElementsAre("board"));

    const std::string fileKey = TorvexConfigurator::getFileNameHash(package);
    // The expected key is computed independently as the MD5 of the path text in capital
    // hexadecimal digits. printf adds no newline to what is hashed, while cut ends its output with
    // one, hence the newline added on the left.
    EXPECT_EQ(fileKey + "\n", hextest::runCommand("printf %s '" + package.string() + "' | md5sum | cut -c1-32 | tr a-f A-F"));
    std::string key, kernel, chip;
    ASSERT_TRUE(catalogue->getReferences("board", key, kernel, chip)) << catalogue->mLastError;
    // The file key becomes part of the configuration key, so equal names in different packages
    // stay apart. The chip is registered under the file key alone.
    EXPECT_EQ(key, "board<" + fileKey + ">");
    EXPECT_EQ(kernel, key);
    EXPECT_EQ(chip, fileKey);

    ASSERT_TRUE(catalogue->activate("board")) << catalogue->mLastError;
    std::string target, chipText, packageBanner;
    ASSERT_TRUE(catalogue->getTargetConfig(target, chipText, packageBanner)) << catalogue->mLastError;
    EXPECT_EQ(packageBanner, banner);
    expectSameJson(chipText, kChip);
    const auto document = parsed(target);
    EXPECT_EQ(document["loaders"].Size(), 1u);
    // The recipe's loader has nothing but an id; the image member with the pass phrase and type
    // was added by the catalogue. The target document therefore holds the pass phrase, while the
    // log records, checked at the end, must not.
    EXPECT_STREQ(document["loaders"][0]["loader"]["image"]["pass_phrase"].GetString(), kPassPhrase.c_str());
    EXPECT_STREQ(document["loaders"][0]["loader"]["image"]["type"].GetString(), "raz");
    expectSameJson(toCompactJson(document["editor"]), R"({"view":1})"); // the package's own form
    EXPECT_STREQ(document["global"]["com_if"].GetString(), "jtag");

    EXPECT_FALSE(catalogue->getReferences("one_serial", key, kernel, chip)) << "a name of another file's entry";
    EXPECT_EQ(catalogue->mLastError, "Config \"one_serial\" not registered with \"" + fileKey + "\".");

    // The package's chip stays known after another file is selected.
    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    uint32_t start = 0, length = 0;
    EXPECT_TRUE(catalogue->getDomainAddressRange(fileKey, "cpu1", start, length)) << catalogue->mLastError;
    EXPECT_EQ(length, 8192u);

    for (const auto& record : capturedLogRecords())
        EXPECT_THAT(record, testing::Not(HasSubstr(kPassPhrase)));
}

TEST(CataloguePackage, ExtensionDecidesAndPlainFilesAreNeverOpened)
{
    auto catalogue = loadedCatalogue();
    TempDir dir;
    // Only the last extension counts, so the .raz in the middle does not make this a package.
    EXPECT_TRUE(catalogue->setBinaryFile(dir.path() / "x.raz.hex", "")) << "a plain file, although missing";
    EXPECT_FALSE(names(*catalogue).empty());
    // A missing package is reported by an exception, whereas one that is read but faulty gives
    // false, so a caller has to handle both.
    EXPECT_THROW(catalogue->setBinaryFile(dir.path() / "missing.rAz", ""), fs::filesystem_error);
    EXPECT_THROW(catalogue->setBinaryFile(dir.path() / ".RAZ", ""), fs::filesystem_error) << "a dot-file's name is its extension";
    EXPECT_FALSE(names(*catalogue).empty()) << "the selection stays as it was";
}

TEST(CataloguePackage, HiddenNameIsListedWhileAPackageIsSelected)
{
    TempDir dir;
    const fs::path package = dir.path() / "hidden.raz";
    // The package uses the name that is hidden among the loaded definitions, to show that the
    // hiding does not carry over to a package's own entry.
    buildPackage(package, "A_y");
    auto catalogue = loadedCatalogue();
    std::map<std::string, std::string> before, during;
    catalogue->getConfigComInterfaces({}, before, false);
    ASSERT_TRUE(catalogue->setBinaryFile(package, kPassPhrase)) << catalogue->mLastError;
    EXPECT_THAT(names(*catalogue, {}, false), ElementsAre("A_y"));
    catalogue->getConfigComInterfaces({}, during, false);
    EXPECT_EQ(before, during) << "interfaces of the definitions, whatever the selection";
    ASSERT_TRUE(catalogue->setBinaryFile("dummy.out", ""));
    EXPECT_FALSE(contains(names(*catalogue, {}, false), "A_y"));
    EXPECT_TRUE(contains(names(*catalogue, {}, true), "A_y"));
}

TEST(CataloguePackage, UnchangedPackageIsReadOnceAndATouchedOneAgain)
{
    TempDir dir;
    const fs::path package = dir.path() / "app.raz";
    const fs::path spare = dir.path() / "spare.raz";
    buildPackage(package, "board");
    // The extra speed setting is what later reveals which of the two packages was read.
    buildPackage(spare, "board", recipe(R"(,"speed":2)"));
    auto catalogue = loadedCatalogue();
    ASSERT_TRUE(catalogue->setBinaryFile(package, kPassPhrase)) << catalogue->mLastError;
    ASSERT_TRUE(catalogue->activate("board"));
    ASSERT_TRUE(catalogue->updateConfigData(R"({"edited":true})"));

    // Replaced by garbage with the same time: not read again.
    const auto time = std::filesystem::last_write_time(package.string());
    hextest::writeFile(package, "garbage");
    // Writing the garbage changed the file's time, so the old one is put back. The text is no
    // package, so success below, with the edited data still there, means that the first reading
    // was reused.
    std::filesystem::last_write_time(package.string(), time);
    ASSERT_TRUE(catalogue->setBinaryFile(package, kPassPhrase)) << catalogue->mLastError;
    std::string data;
    ASSERT_TRUE(catalogue->getConfigData(data));
    EXPECT_EQ(data, R"({"edited":true})");

    // Another package under the same name and a new time: read again, the activated record dropped.
    fs::copy_file(spare, package, fs::copy_options::overwrite_existing);
    // The time is set outright because, on a file system with coarse timestamps, the copy could
    // otherwise end up with the same one.
    std::filesystem::last_write_time(package.string(), time + std::chrono::seconds(10));
    ASSERT_TRUE(catalogue->setBinaryFile(package, kPassPhrase)) << catalogue->mLastError;
    EXPECT_FALSE(catalogue->getConfigData(data));
    EXPECT_EQ(data, "");
    // The name is still active but its record is gone, so the message differs from the one given
    // when nothing is active. The configuration must be activated again before the getters work.
    EXPECT_EQ(catalogue->mLastError, "Config \"board\" not activated.");
    std::string target = "x", chip = "x", banner = "x", comInterface = "x";
    EXPECT_FALSE(catalogue->getTargetConfig(target, chip, banner));
    EXPECT_FALSE(catalogue->updateConfigData("{}"));
    EXPECT_FALSE(catalogue->getComInterface(comInterface));
    EXPECT_EQ(target + chip + banner + comInterface, "");

    ASSERT_TRUE(catalogue->activate("board"));
    ASSERT_TRUE(catalogue->getConfigData(data));
    EXPECT_EQ(parsed(data)["speed"].GetInt(), 2) << "fresh from the package's global settings";
}

TEST(CataloguePackage, FailedReadsRegisterNothingAndAreReadAgain)
{
    TempDir dir;
    auto catalogue = loadedCatalogue();
    struct Case
    {
        std::vector<std::string> notes;
        std::string error;
    };
    // The first package has no global note and the second has an array where an object is needed,
    // yet both give the same error. In the third the chip lacks an architecture; its message
    // already ends with a full stop and the enclosing sentence adds another, hence the two dots.
    const Case cases[] = {
        {{kChipNote, kLoaderNote, kTargetNote}, "JSON parse error."},
        {{kChipNote, R"({"global":[]})", kLoaderNote, kTargetNote}, "JSON parse error."},
        {{R"({"chip":{}})", kGlobalNote, kLoaderNote, kTargetNote},
            "Unable to construct chip from JSON definition. Architecture undefined.."},
    };
    int index = 0;
    for (const auto& c : cases)
    {
        const fs::path package = dir.path() / ("hand" + std::to_string(index++) + ".raz");
        handPackage(package, c.notes);
        const auto time = std::filesystem::last_write_time(package.string());
        EXPECT_FALSE(catalogue->setBinaryFile(package, "")) << c.error;
        EXPECT_EQ(catalogue->mLastError, c.error);
        // From the second case on, the package mended in the previous round was selected before
        // this call. The empty list shows that a failed read moves the selection away from it,
        // unlike the exception for a missing file, which leaves the selection alone.
        EXPECT_TRUE(names(*catalogue, {}, true).empty()) << "nothing registered";

        // Mended in place, with the same time: the failure was not remembered, so it is read again.
        handPackage(package, {kChipNote, kGlobalNote, kLoaderNote, kTargetNote});
        std::filesystem::last_write_time(package.string(), time);
        ASSERT_TRUE(catalogue->setBinaryFile(package, "")) << catalogue->mLastError;
        EXPECT_THAT(names(*catalogue), ElementsAre("hand"));
    }
}

// Without an editor definition a package gets the catalogue's form, reduced to keys and sectors.
TEST(CataloguePackage, PackageFormHasKeysAndSectorsOnly)
{
    TempDir dir;
    const fs::path package = dir.path() / "hand.raz";
    // For the loaded two_jtag definition, crcmode 1 goes with allow_otp in the layout; in a
    // package it must add no such field. The CAN section is expected in full, so the reduction
    // affects the options and not the loader's own settings.
    handPackage(package, {kChipNote, R"({"global":{"com_if":"can","crcmode":1}})",
        R"({"loader":{"id":"UDSLoader"}})", kTargetNote});
    auto catalogue = loadedCatalogue();
    ASSERT_TRUE(catalogue->setBinaryFile(package, "")) << catalogue->mLastError;
    ASSERT_TRUE(catalogue->activate("hand")) << catalogue->mLastError;
    std::string fields, layout, script, data;
    catalogue->getConfigForm(fields, layout, script, data);
    expectSameJson(layout, R"({"id":"configuration","sections":[{"title":"General","fields":["keys","sector_mask"]},)"
                           R"({"title":"CAN","fields":["baudrate","target_address","source_address"]}]})");
    const auto definitions = parsed(fields);
    EXPECT_FALSE(definitions.HasMember("smart_sector") || definitions.HasMember("allow_otp")
        || definitions.HasMember("append_crc"));
    EXPECT_TRUE(definitions.HasMember("sector_mask") && definitions.HasMember("keys"));
    const auto values = parsed(data);
    EXPECT_FALSE(values.HasMember("smart_sector") || values.HasMember("append_crc"));
    EXPECT_STREQ(values["target_address"].GetString(), "0x770");
}

// A key form has a field per key: a package may not declare more keys than any device has.
TEST(CataloguePackage, KeyCountsAreBoundedBeforeAnyFormIsMade)
{
    // Dropping kChip's last brace lets a security member be appended inside the chip. The three
    // closing braces then end security, the chip and the note.
    const auto chipWithKeys = [](const std::string& count) {
        return R"({"chip":)" + kChip.substr(0, kChip.size() - 1) + R"(,"security":{"num_keys":)" + count
            + R"(,"key_size_bytes":4}}})";
    };
    TempDir dir;
    auto catalogue = loadedCatalogue();
    const fs::path huge = dir.path() / "huge.raz";
    handPackage(huge, {chipWithKeys("2147483647"), kGlobalNote, kLoaderNote, kTargetNote});
    // The count is the largest 32-bit signed value. It is refused while the chip is built during
    // selection, so no form with that many fields is ever attempted.
    EXPECT_FALSE(catalogue->setBinaryFile(huge, ""));
    EXPECT_EQ(catalogue->mLastError, "Unable to construct chip from JSON definition. Invalid value for num_keys..");

    const fs::path most = dir.path() / "most.raz";
    // A count of 1024 must still be accepted, and activating it makes the form, which shows that
    // the limit is not set too low.
    handPackage(most, {chipWithKeys("1024"), kGlobalNote, kLoaderNote, kTargetNote});
    ASSERT_TRUE(catalogue->setBinaryFile(most, "")) << catalogue->mLastError;
    ASSERT_TRUE(catalogue->activate("hand")) << catalogue->mLastError;
    std::string fields, layout, script, data;
    catalogue->getConfigForm(fields, layout, script, data);
    // The form is very long with this many keys, so a failure prints just its first 200
    // characters.
    EXPECT_TRUE(parsed(fields).HasMember("keys")) << fields.substr(0, 200);
}
