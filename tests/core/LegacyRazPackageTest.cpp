// Older packages through the package readers, plain and legacy-protected, and documents that try to run
// code through the generated target script.
#include "LegacyRazDocument.h"

#include "core/LegacyRazReader.h"
#include "core/RazBuilder.h"
#include "hex/SynchronizedRazIo.h"
#include "image/JsonParse.h"
#include "torvex/targets/TargetConfReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using legacyraz::Document;
using legacyraz::hexRecords;
using namespace hextest;

namespace {

// Two stages: the application in sector A, a boot table for the SCI boot loader.
Document twoStageDocument()
{
    Document document;
    document.crc = "true";
    document.hex = hexRecords("-generate 0x3F0000 0x3F0008 -constant 0x66");
    document.protocol = "<loadclass>com.x.CL232ProgramLoader</loadclass><port>/dev/ttyS0</port>"
                        "<bootclass>com.x.SciBootLoader</bootclass><bootbaud>38400</bootbaud><bootfiledata>"
        + legacyraz::base64(legacyraz::bootTable(0x8000, 0x8000, {0x0102, 0x0304})) + "</bootfiledata>";
    return document;
}

void writePlainPackage(const boost::filesystem::path& path, const std::string& payload)
{
    SynchronizedRazIo io(path);
    SynchronizedRazIo::IoError_t code;
    ASSERT_TRUE(io.write(payload, "", "", 1000, &code)) << io.lastError;
}

// A pre-1.0 container protected with the legacy method, enciphered by openssl under the key and IV that
// python derives from the passphrase.
void writeLegacyPackage(const boost::filesystem::path& path, const std::string& payload, const std::string& passphrase)
{
    const std::string digest = runPython("import hashlib\nt = hashlib.md5(bytes.fromhex('" + toHex(passphrase)
        + "') + bytes.fromhex('5E17A04CD2680BF9')).digest()\nfor _ in range(18):\n    t = hashlib.md5(t).digest()\n"
          "print(t.hex(), end='')\n");
    ASSERT_EQ(32u, digest.size());
    TemporaryDirectory directory;
    writeFile(directory / "plain", payload);
    int status = -1;
    runCommand("openssl enc -des-cbc -provider legacy -provider default -K " + digest.substr(0, 16) + " -iv "
            + digest.substr(16) + " -in '" + (directory / "plain").string() + "' -out '"
            + (directory / "enciphered").string() + "'",
        &status);
    ASSERT_EQ(0, status);
    const std::string checksum = runPython(
        "import zlib\nprint(format(zlib.adler32(bytes.fromhex('" + toHex(payload) + "')), 'x'), end='')\n");
    const std::string data = runCommand("base64 -w0 '" + (directory / "enciphered").string() + "'");
    writeFile(path, "<?xml version=\"1.0\"?>\n<file>\n\t<doc-type>csed</doc-type>\n\t<protocol>0</protocol>\n"
                    "\t<protected>true</protected>\n\t<checksum>" + checksum + "</checksum>\n\t<data>" + data
                    + "</data>\n</file>\n");
}

std::string noteMember(const ProgData& stage, const std::string& name)
{
    rapidjson::Document note;
    const std::string text = stage.getDefinition(name);
    if (!parseJson(note, text) || !note.IsObject() || !note[name.c_str()].IsString())
        return "?";
    return note[name.c_str()].GetString();
}

std::vector<std::string> noteNames(const ProgData& stage)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < stage.mNotes.size(); ++i)
    {
        rapidjson::Document note;
        if (parseJson(note, stage.getNoteAsString(static_cast<int>(i))) && note.IsObject() && note.MemberCount() == 1)
            names.push_back(note.MemberBegin()->name.GetString());
        else
            names.push_back("?");
    }
    return names;
}

} // namespace

TEST(LegacyRazPackage, ReadsLikeAnElfPackage)
{
    TemporaryDirectory directory;
    const std::string text = twoStageDocument().text();
    for (const bool protectedPackage : {false, true})
    {
        SCOPED_TRACE(protectedPackage);
        const auto path = directory / (protectedPackage ? "legacy.raz" : "plain.raz");
        const std::string passphrase = protectedPackage ? "older secret" : "";
        if (protectedPackage)
            writeLegacyPackage(path, text, passphrase);
        else
            writePlainPackage(path, text);

        boost::shared_ptr<ProgData> image;
        ASSERT_TRUE(RazBuilder::getProgDataFromRaz(path, passphrase, "", image)) << RazBuilder::mStaticErrorString;
        EXPECT_EQ((std::vector<std::string>{"chip", "banner", "target_name", "global", "loader"}), noteNames(*image));
        EXPECT_EQ("Board-1", noteMember(*image, "target_name"));
        EXPECT_THAT(noteMember(*image, "banner"), testing::StartsWith("Image starts at 0x3f0000\nCRC Info added at 0x"));
        EXPECT_EQ(0x6666u, image->getVal(0x3F0000)) << "one 16-bit unit";
        ASSERT_NE(nullptr, image->mLoader);
        EXPECT_EQ((std::vector<std::string>{"loader"}), noteNames(*image->mLoader));
        EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}), image->mLoader->mSegments.at(0x8000));
        EXPECT_EQ(nullptr, image->mLoader->mLoader);

        std::string targetName;
        std::string configuration;
        std::string chipId;
        std::string chipText;
        std::string banner;
        ASSERT_TRUE(RazBuilder::getConfigFromRaz(path, passphrase, "", targetName, configuration, chipId, chipText,
            banner))
            << RazBuilder::mStaticErrorString;
        EXPECT_EQ("Board-1", targetName);
        EXPECT_EQ(noteMember(*image, "banner"), banner);
        rapidjson::Document config;
        ASSERT_TRUE(parseJson(config, configuration)) << configuration;
        EXPECT_EQ(chipId, config["chip_id"].GetString());
        EXPECT_EQ("/dev/ttyS0", std::string(config["global"]["com_if"].GetString()));
        ASSERT_EQ(2u, config["loaders"].Size());
        EXPECT_EQ("JAVA.CL232ProgramLoader", std::string(config["loaders"][0]["loader"]["id"].GetString()));
        EXPECT_EQ("JAVA.SciBootLoader", std::string(config["loaders"][1]["loader"]["id"].GetString()));
        EXPECT_EQ(1, config["loaders"][1]["loader"]["image"]["index"].GetInt());
        rapidjson::Document chip;
        ASSERT_TRUE(parseJson(chip, chipText));
        EXPECT_EQ("c280", std::string(chip["architecture"]["type"].GetString()));
    }
}

TEST(LegacyRazPackage, ABadDocumentFailsAsAnUnreadableFile)
{
    TemporaryDirectory directory;
    Document badWidth;
    badWidth.dataWidth = "x";
    for (const std::string& text :
        {std::string("no XML at all"), std::string("<raz-data><author/></raz-data>"), badWidth.text()})
    {
        writePlainPackage(directory / "bad.raz", text);
        boost::shared_ptr<ProgData> image;
        EXPECT_FALSE(RazBuilder::getProgDataFromRaz(directory / "bad.raz", "", "", image));
        EXPECT_EQ("Unable to load file.", RazBuilder::mStaticErrorString);
        std::string a, b, c, d, e;
        EXPECT_FALSE(RazBuilder::getConfigFromRaz(directory / "bad.raz", "", "", a, b, c, d, e));
        EXPECT_EQ("Unable to load file.", RazBuilder::mStaticErrorString);
    }
}

// Values from the document reach the generated scripts only as data: the marker file that the Lua
// commands would create never appears.
class LegacyRazInjection : public testing::Test
{
protected:
    std::string touch() const { return "os.execute(\"touch " + marker.string() + "\")"; }

    TemporaryDirectory directory;
    boost::filesystem::path marker = directory / "M";
};

TEST_F(LegacyRazInjection, TheMarkerCommandRunsWhereLuaRunsIt)
{
    const std::string script = "local RAZ={}\nfunction RAZ.registerTargets(db)\n  " + touch() + "\nend\nreturn RAZ\n";
    TargetConfReader reader({}, TVX_BIN_DIR);
    ASSERT_TRUE(reader.loadDefinitions()) << reader.getLastError();
    ASSERT_TRUE(reader.addDefinitions(script)) << reader.getLastError();
    EXPECT_TRUE(boost::filesystem::exists(marker));
}

TEST_F(LegacyRazInjection, TargetNamesScriptsAndKeysStayData)
{
    const std::vector<std::string> names = {
        "x\", target) " + touch() + " --",
        "quote \" and back\\slash \\\"",
        "two\nlines\r\n" + touch(),
        "]] " + touch() + " --[[",
    };
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        Document document;
        document.target = name;
        document.keys = "<key0>1234</key0><key1>5678</key1>";
        document.targetConfExtra = "<script><![CDATA[" + touch() + "]]></script>";
        document.protocol = "<loadclass>com.x.JtagLoader</loadclass><port>jtag</port>";
        LegacyRazReader reader;
        ASSERT_TRUE(reader.load(document.text(), TVX_BIN_DIR)) << reader.getLastError();
        const ProgData& image = *reader.getData();
        EXPECT_EQ(name, noteMember(image, "target_name"));
        EXPECT_EQ(touch(), noteMember(image, "script"));
        rapidjson::Document global;
        ASSERT_TRUE(parseJson(global, image.getDefinition("global")));
        EXPECT_EQ(0x1234, global["global"]["keys"][0].GetInt());
        EXPECT_EQ(0x5678, global["global"]["keys"][1].GetInt());
        EXPECT_FALSE(boost::filesystem::exists(marker));
    }
}

TEST_F(LegacyRazInjection, KeysAreNeverQuotedInErrors)
{
    Document document;
    document.keys = "<key0>C0FFEE5EC2E7</key0>";
    LegacyRazReader reader;
    EXPECT_FALSE(reader.load(document.text(), TVX_BIN_DIR));
    EXPECT_EQ("Unable to parse raz data. Exception caught: Hexadecimal number out of range.", reader.getLastError());
}
