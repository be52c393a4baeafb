// The RAZ command operations through the real engine library and the shipped F29H85x module (or its test
// variant, tests/data/authoring). Each test runs in a child process of its own with a temporary HOME, so
// that the engine is new in it; the staging trees are laid out like an installation.
#include "../../hex/HexTestSupport.h"
#include "../../security/SoftHsmToken.h"
#include "RazEngineStage.h"
#include "RazTestOptions.h"
#include "core/RazBuilder.h"
#include "emu/EmuScript.h"
#include "image/HexData.h"
#include "image/ProgData.h"
#include "kpcert/KpCertTestSupport.h"
#include "kpcert/KpExplainFixtures.h"
#include "support/FifoFeeder.h"
#include "torvex/cli/CliOptions.h"
#include "torvex/cli/DaredKpCommand.h"
#include "torvex/cli/MkkpcertCommand.h"
#include "torvex/cli/RazOutput.h"
#include "torvex/cli/RazTargets.h"
#include "torvex/cli/SeccfgWindows.h"
#include "torvex/cli/TempImageFile.h"
#include "torvex/impl/Torvex.h"
#include "torvex/targets/ChipDef.h"
#include "torvex/targets/TorvexConfigurator.h"
#include "utils/BoundedFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/program_options.hpp>
#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <dlfcn.h>

namespace {

using namespace cli;
using hextest::TemporaryDirectory;
namespace po = boost::program_options;

const std::string kChip = "29H85xTU9,TU8";

std::map<std::string, std::string> cpTargetArguments(const std::string& name, const std::string& port)
{
    return {{"name", name}, {"port", port}, {"chip", kChip}, {"signspec", "{\"pkcs11\":\"SIGN-SECRET-1\"}"},
        {"certspec", "{\"sign-pubkey-fp\":\"CERT-SECRET-2\"}"}, {"kernel_swrv", "1"},
        {"debugopts", R"({"print-seccfg-info":false,"print-cert-info":false,"allow-irreversible":false})"}};
}

TEST(RazEngine, ShippedModuleDefinesCpChipsFoundAtOnce)
{
    withEngine("shipped", [](Torvex& engine) {
        RazCommandState state;
        std::string name = kChip + "-CPU3_JTAG";
        std::string interfaceText, chip;
        int core = 0, bankMode = 0;
        ASSERT_TRUE(parseF29xTarget(state, engine, name, interfaceText, core, bankMode, chip)) << state.message;
        EXPECT_TRUE(checkTargetProvisionable(state, engine, chip, true)) << state.message;
        ASSERT_TRUE(defineCpChip(state, engine, core, bankMode, chip)) << state.message;

        SeccfgWindows windows;
        ASSERT_TRUE(resolveSeccfgWindows(state, engine, chip, windows)) << state.message;
        EXPECT_EQ(windows.cpuNames, (std::vector<std::string>{"CPU1", "CPU2", "CPU3"}));
        EXPECT_EQ(windows.addresses, (std::vector<uint32_t>{0x10D80000, 0x10D80800, 0x10D81000}));
        EXPECT_EQ(windows.blockSize, 0x800u);
        uint32_t start = 0, length = 0;
        EXPECT_EQ(engine.getDomainAddressRange(kChip + "-CP", "HSM", start, length), 0) << engine.getLastError();

        RazCommandState unknown;
        EXPECT_FALSE(checkTargetCoreSelection(unknown, engine, "29X", "1"));
        EXPECT_EQ(unknown.message, "The chip is not an F29H85x device this module knows.");
        EXPECT_EQ(unknown.exitStatus, 1);
        RazCommandState never;
        EXPECT_FALSE(resolveSeccfgWindows(never, engine, "29X", windows));
        EXPECT_EQ(never.message, "Unable to resolve the CPU1_SECCFG flash address: No chip definition named 29X-CP.");
    });
}

TEST(RazEngine, ProvisioningConfigurationsAreActivatedByName)
{
    TemporaryDirectory directory;
    withEngine("shipped", [&](Torvex& engine) {
        RazCommandState state;
        ASSERT_TRUE(defineCpChip(state, engine, 1, 0, kChip)) << state.message;
        struct Row
        {
            std::string function;
            std::string name;
            std::string port;
            int32_t interfaceType;
        };
        const Row rows[] = {
            {"defineCpTargetFromCli", "29H85XTU9,TU8-CPU1-JTAG-CP", "jtag", 1},
            {"defineCpTargetFromCli", "29H85XTU9,TU8-CPU1_JTAG-CP", "jtag", 1},
            {"defineKpTargetFromCli", "29H85XTU9,TU8-CPU1-UART-KP", "serial", 0},
        };
        for (const Row& row : rows)
        {
            auto arguments = cpTargetArguments(row.name, row.port);
            arguments["debug_password"] = "0123456789abcdef0123456789abcdef";
            if (row.function == "defineKpTargetFromCli")
                arguments = {{"name", row.name}, {"port", row.port}, {"chip", kChip}, {"bankmode", "0"},
                    {"dry_run", "true"}, {"hsm_runtime", "kw.bin"}};
            std::string error;
            ASSERT_TRUE(callTargetFunction(engine, "targets_29H85x." + row.function, arguments, error)) << error;
            // The catalogue offers a file the configurations it had when the file was first opened.
            const std::string image = (directory / (row.name + ".hex")).string();
            hextest::writeFile(image, ":020000041000EA\n:0400000001020304F2\n:00000001FF\n");
            ASSERT_EQ(engine.openFile(image, ""), 0) << engine.getLastError();
            ASSERT_TRUE(selectTargetConfiguration(state, engine, row.name)) << row.name << ": " << engine.getLastError();
            int32_t type = -1;
            EXPECT_EQ(engine.getInterfaceType(type), 0);
            EXPECT_EQ(type, row.interfaceType) << row.name;

            // The debug password is the configuration's own member, which the package carries for the probe's
            // target script; the signing secrets travel only inside the certificate specification, which
            // packages do not store.
            std::string form, fields, values;
            ASSERT_EQ(engine.getFormLogicScript(form, fields, values), 0) << engine.getLastError();
            rapidjson::Document data;
            data.Parse(values.c_str());
            ASSERT_TRUE(data.IsObject()) << values;
            EXPECT_FALSE(data.HasMember("signspec")) << values;
            if (row.port == "jtag")
            {
                ASSERT_TRUE(data.HasMember("debug_password")) << values;
                EXPECT_STREQ(data["debug_password"].GetString(), "0123456789abcdef0123456789abcdef");
                rapidjson::Document certspec;
                certspec.Parse(data["certspec"].GetString());
                EXPECT_FALSE(certspec.HasMember("debug_password"));
                EXPECT_STREQ(certspec["signspec"]["pkcs11"].GetString(), "SIGN-SECRET-1");
                EXPECT_EQ(certspec["swrv"].GetInt(), 1);
            }
        }
        EXPECT_TRUE(selectTargetConfiguration(state, engine, kChip + "-CPU1_UART"));
        RazCommandState unknown;
        EXPECT_FALSE(selectTargetConfiguration(unknown, engine, "29H85XTU9,TU8-CPU3-JTAG-CP"));
        EXPECT_EQ(unknown.message, "Unknown target.");
        EXPECT_EQ(unknown.exitStatus, 2);
    });
}

TEST(RazEngine, TargetFunctionsReceiveTheseMaps)
{
    withEngine("fixture", [](Torvex& engine) {
        recordedCalls(engine);
        RazCommandState state;
        for (const std::string core : {"-HSM_JTAG", "-CPU1_JTAG", "-CPU3_JTAG", "-CPU1-CPU3_JTAG"})
        {
            std::string name = kChip + core;
            std::string interfaceText, chip;
            int coreNumber = 0, bankMode = 0;
            ASSERT_TRUE(parseF29xTarget(state, engine, name, interfaceText, coreNumber, bankMode, chip)) << state.message;
            ASSERT_TRUE(defineCpChip(state, engine, coreNumber, bankMode, chip)) << state.message;
        }
        EXPECT_TRUE(checkTargetProvisionable(state, engine, kChip, true));
        EXPECT_TRUE(checkTargetProvisionable(state, engine, kChip, false));
        const rapidjson::Document calls = recordedCalls(engine);
        std::vector<std::string> seen;
        for (const auto& call : calls.GetArray())
            seen.push_back(recordedArguments(call));
        const std::string chip = " chip=" + kChip;
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "checkCoreSelection:" + chip + " cpu=hsm",
                            "defineCpChipFromCli: bankmode=0" + chip + " cpu=hsm",
                            "checkCoreSelection:" + chip + " cpu=1",
                            "defineCpChipFromCli: bankmode=0" + chip + " cpu=1",
                            "checkCoreSelection:" + chip + " cpu=3",
                            "defineCpChipFromCli: bankmode=2" + chip + " cpu=3",
                            "checkCoreSelection:" + chip + " cpu=1+3",
                            "defineCpChipFromCli: bankmode=2" + chip,
                            "checkProvisionable:" + chip + " explain_only=true",
                            "checkProvisionable:" + chip,
                        }));

        RazCommandState raised;
        std::string error;
        EXPECT_FALSE(callTargetFunction(engine, "targets_29H85x.raise", {}, error));
        EXPECT_EQ(error, "Unable to call function (targets_29H85x.raise). raised on purpose");
        EXPECT_EQ(stripCallFunctionPrefix("targets_29H85x.raise", error), "raised on purpose");
    });
}

TEST(RazEngine, SeccfgWindowsOfUnusualChips)
{
    withEngine("fixture", [](Torvex& engine) {
        RazCommandState state;
        SeccfgWindows windows;
        ASSERT_TRUE(defineCpChip(state, engine, 1, 0, "29NOCPU3")) << state.message;
        ASSERT_TRUE(resolveSeccfgWindows(state, engine, "29NOCPU3", windows)) << state.message;
        EXPECT_EQ(windows.cpuNames, (std::vector<std::string>{"CPU1", "CPU2"}));
        EXPECT_EQ(windows.blockSize, 0x800u);

        RazCommandState noCpu3;
        EXPECT_FALSE(defineCpChip(noCpu3, engine, 3, 2, "29NOCPU3"));
        EXPECT_EQ(noCpu3.message, "Unable to define the target chip: Unable to call function "
                                  "(targets_29H85x.defineCpChipFromCli). This device has no CPU3.");

        ASSERT_TRUE(defineCpChip(state, engine, 0, 2, "29ODDBLOCKS")) << state.message;
        RazCommandState odd;
        EXPECT_FALSE(resolveSeccfgWindows(odd, engine, "29ODDBLOCKS", windows));
        EXPECT_EQ(odd.message, "The target description gives the per-CPU seccfg blocks differing sizes.");
        EXPECT_EQ(odd.exitStatus, 1);
    });
}

TEST(RazEngine, WithoutTheModuleTheCallsFail)
{
    withEngine("bare", [](Torvex& engine) {
        RazCommandState state;
        EXPECT_FALSE(checkTargetCoreSelection(state, engine, kChip, "1"));
        // The catalogue's own words (with their position in its module) for a module that is not loaded.
        EXPECT_NE(state.message.find("Module 'targets_29H85x' not found in loaded modules"), std::string::npos)
            << state.message;
        EXPECT_EQ(state.exitStatus, 1);
    });
}

TEST(RazEngine, HostileTextsReachTheModuleAsStrings)
{
    withEngine("fixture", [](Torvex& engine) {
        recordedCalls(engine);
        const std::vector<std::string> hostile = {
            "29\"]] error('injected') --[[",
            "29'; os.exit(3) --",
            "29\nline two\r\n",
            "29" + std::string(4096, 'x'),
        };
        for (const std::string& chip : hostile)
        {
            RazCommandState state;
            EXPECT_FALSE(checkTargetCoreSelection(state, engine, chip, "1"));
            EXPECT_EQ(state.message, "The chip is not an F29H85x device this module knows.");
        }
        const rapidjson::Document calls = recordedCalls(engine);
        ASSERT_EQ(calls.Size(), hostile.size());
        for (rapidjson::SizeType i = 0; i < calls.Size(); ++i)
            EXPECT_EQ(std::string(calls[i]["args"]["chip"].GetString(), calls[i]["args"]["chip"].GetStringLength()),
                hostile[i]);

        // A definition that fails quotes none of its secrets.
        RazCommandState state;
        ASSERT_TRUE(defineCpChip(state, engine, 1, 0, kChip)) << state.message;
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"port", "usb"}, {"kernel_swrv", "65"}, {"certspec", "not json CERT-SECRET-3"}, {"chip", "29X"}})
        {
            auto arguments = cpTargetArguments("29H85X-CPU1-JTAG-CP", "jtag");
            arguments["debug_password"] = "0123456789abcdef0123456789abcdef";
            arguments[key] = value;
            std::string error;
            EXPECT_FALSE(callTargetFunction(engine, "targets_29H85x.defineCpTargetFromCli", arguments, error)) << key;
            for (const char* secret : {"SIGN-SECRET-1", "CERT-SECRET-2", "CERT-SECRET-3", "0123456789abcdef"})
                EXPECT_EQ(error.find(secret), std::string::npos) << error;
        }
    });
}

TEST(RazEngine, ImageThroughATemporaryHexFileReadsBackEqual)
{
    TemporaryDirectory directory;
    const std::string original = (directory / "original.hex").string();
    const std::string readBack = (directory / "read-back.hex").string();
    const std::string package = (directory / "app").string();
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        ProgData image(true, 1);
        std::vector<uint8_t> bytes(4992);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + 3);
        image.addSegment(0x10000000, bytes);
        // Whole 16-byte units: the package fills a partial one.
        image.addSegment(0x10012000, std::vector<uint8_t>(16, 0xA5));
        hextest::writeFile(original, HexData::encode(image));

        RazCommandState state;
        {
            TemporaryFile hexFile("temp", ".hex");
            ASSERT_TRUE(openImageAsHex(state, engine, image, hexFile.path)) << state.message;
            ASSERT_TRUE(selectTargetConfiguration(state, engine, "29PLAIN-CPU1_IMAGE")) << state.message;

            const po::variables_map options = razOptions({hexFile.path, package, "--print-out-info"});
            std::ostringstream info;
            ASSERT_TRUE(writeRazOutput(state, engine, options, info)) << state.message << engine.getLastError();
            EXPECT_NE(info.str().find("10000000"), std::string::npos) << info.str();
        }
        boost::shared_ptr<ProgData> stored;
        ASSERT_TRUE(RazBuilder::getProgDataFromRaz(package + ".raz", "", "", stored)) << RazBuilder::mStaticErrorString;
        hextest::writeFile(readBack, HexData::encode(*stored));
    });
    int status = -1;
    const std::string comparison =
        hextest::runCommand("srec_cmp " + original + " -intel " + readBack + " -intel 2>&1", &status);
    EXPECT_EQ(status, 0) << comparison;
    // Only the package and the two hex files of the test: the temporary image is gone.
    std::vector<std::string> left;
    for (const auto& entry : boost::filesystem::directory_iterator(directory.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"app.raz", "original.hex", "read-back.hex"}));
}

// The options of a dared-kp command line, parsed with the command's own option group.
po::variables_map daredKpOptions(std::vector<std::string> arguments)
{
    return commandLineOptions("dared-kp", std::move(arguments));
}

// A fixture payload written by a child process and read back: the builder's signing starts threads that a
// later fork of this process could not join when the child exits.
kptest::Bytes payloadFile(const std::string& path, bool dual)
{
    const int status = hextest::inChild([&](std::string&) {
        const kptest::Bytes& payload = dual ? kptest::dualKpPayload() : kptest::singleKpPayload();
        hextest::writeFile(path, std::string(payload.begin(), payload.end()));
        return 0;
    });
    EXPECT_EQ(status, 0);
    const std::string text = hextest::readFile(path);
    return kptest::Bytes(text.begin(), text.end());
}

std::vector<std::string> directoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A stage of a package read back: its segments, its loader object and, for stage 0, its global settings.
struct PackageStage
{
    ProgData::SegmentMap segments;
    rapidjson::Document loader;
};

std::vector<PackageStage> packageStages(const ProgData& package)
{
    std::vector<PackageStage> stages;
    for (const ProgData* stage = &package; stage; stage = stage->mLoader.get())
    {
        PackageStage read;
        read.segments = stage->mSegments;
        rapidjson::Document note;
        note.Parse(stage->getDefinition("loader").c_str());
        EXPECT_TRUE(note.IsObject() && note.HasMember("loader")) << stage->getDefinition("loader");
        if (note.IsObject() && note.HasMember("loader"))
            read.loader.CopyFrom(note["loader"], read.loader.GetAllocator());
        stages.push_back(std::move(read));
    }
    return stages;
}

// The stand-in flash kernel staged beside the test variant of the module (tests/data/authoring).
const ProgData::SegmentMap kFlashKernel = {{0x20100000u, [] {
    const std::string text = "FLASHKERNEL";
    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(text[i % text.size()]);
    return bytes;
}()}};

const std::string kDebugPassword = "0123456789abcdef0123456789ABCDEF";

TEST(RazEngine, DaredKpWritesThePayloadTheKeywriterAndTheFlashKernel)
{
    TemporaryDirectory directory;
    TemporaryDirectory temporary;
    const std::string payloadPath = (directory / "kp.bin").string();
    const kptest::Bytes payload = payloadFile(payloadPath, true);
    // Stand-in keywriter images: an Intel hex file, and plain bytes under another extension.
    const std::string hexKeywriter = (directory / "keywriter.hex").string();
    int status = -1;
    hextest::runCommand("srec_cat -generate 0x100 0x200 -repeat-string KEYWRITER -o '" + hexKeywriter + "' -intel",
        &status);
    ASSERT_EQ(status, 0);
    const std::string binKeywriter = (directory / "keywriter.bin").string();
    hextest::writeFile(binKeywriter, "keywriter bytes");
    std::vector<uint8_t> hexKeywriterBytes(0x100);
    for (size_t i = 0; i < hexKeywriterBytes.size(); ++i)
        hexKeywriterBytes[i] = uint8_t(std::string("KEYWRITER")[i % 9]);

    struct Row
    {
        std::vector<std::string> arguments;
        std::string package;
        ProgData::SegmentMap keywriter;
        std::string bootLoader;
        std::string kernelLoader;
        std::string comIf;
        bool dryRun;
    };
    const Row rows[] = {
        {{"--target=" + kChip + "-cpu1-jtag-kp", "--otp-kw=" + hexKeywriter, "--print-key-info", "--print-out-info",
             "--debug-password=" + kDebugPassword},
            (directory / "kp.raz").string(), {{0x100u, hexKeywriterBytes}}, "EmuC29Loader", "XblEmuC29Loader", "jtag",
            false},
        {{"--target=" + kChip + "-CPU1-UART", "--otp-kw=" + binKeywriter, "--dry-run"}, (directory / "dry").string(),
            {{0u, std::vector<uint8_t>({'k', 'e', 'y', 'w', 'r', 'i', 't', 'e', 'r', ' ', 'b', 'y', 't', 'e', 's'})}},
            "TiC29UartLoader", "XblC29Loader", "serial", true},
    };
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", temporary.path().c_str(), 1);
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.bootLoader);
            recordedCalls(engine);
            RazCommandState state;
            std::ostringstream info;
            std::vector<std::string> arguments = row.arguments;
            arguments.push_back(payloadPath);
            arguments.push_back(row.package);
            ASSERT_TRUE(runDaredKp(state, engine, daredKpOptions(arguments), info)) << state.message;

            // Activated as NAME_NAME, on the key-provisioning chip, with the payload as the engine's image.
            int32_t type = -1;
            EXPECT_EQ(engine.getInterfaceType(type), 0);
            EXPECT_EQ(type, row.comIf == "jtag" ? 1 : 0);
            const std::string shown = info.str();
            if (row.comIf == "jtag")
            {
                const rapidjson::Document calls = recordedCalls(engine);
                std::vector<std::string> seen;
                for (const auto& call : calls.GetArray())
                    seen.push_back(recordedArguments(call));
                const std::string chip = " chip=" + kChip;
                EXPECT_EQ(seen, (std::vector<std::string>{"checkCoreSelection:" + chip + " cpu=1",
                                    "checkProvisionable:" + chip,
                                    "defineKpTargetFromCli: bankmode=0" + chip + " debug_password=" +
                                        kDebugPassword + " hsm_runtime=" + hexKeywriter +
                                        " name=29H85XTU9,TU8-CPU1-JTAG-KP port=jtag"}));
                std::string form, fields, values;
                ASSERT_EQ(engine.getFormLogicScript(form, fields, values), 0) << engine.getLastError();
                EXPECT_NE(values.find("\"hsm_runtime\":\"" + hexKeywriter + "\""), std::string::npos) << values;
                EXPECT_NE(values.find("\"bank_mode\":0"), std::string::npos) << values;
                EXPECT_EQ(shown.rfind("Payload\nTotal size 0x" + (boost::format("%x") % payload.size()).str() + "\n", 0),
                    0u) << shown;
                EXPECT_NE(shown.find("Dual certificate\n****************\n"), std::string::npos) << shown;
                // The package's image follows, read back from the written file.
                EXPECT_NE(shown.find("\"mode\":\"hsmrt\"", shown.find("Dual certificate")), std::string::npos)
                    << shown;
            }
            else
                EXPECT_EQ(shown, "");

            boost::shared_ptr<ProgData> stored;
            const std::string written = row.package.size() > 4 && row.package.substr(row.package.size() - 4) == ".raz"
                ? row.package : row.package + ".raz";
            ASSERT_TRUE(RazBuilder::getProgDataFromRaz(written, "", "", stored)) << RazBuilder::mStaticErrorString;
            const std::vector<PackageStage> stages = packageStages(*stored);
            ASSERT_EQ(stages.size(), 3u);
            // Stage 0, the last to run: the payload, byte for byte, which the keywriter burns (or checks).
            EXPECT_EQ(stages[0].segments, (ProgData::SegmentMap{{0u, std::vector<uint8_t>(payload.begin(), payload.end())}}));
            EXPECT_STREQ(stages[0].loader["id"].GetString(), row.kernelLoader.c_str());
            EXPECT_STREQ(stages[0].loader["settings"]["mode"].GetString(), "kp");
            EXPECT_EQ(stages[0].loader["settings"]["dryrun"].GetBool(), row.dryRun);
            EXPECT_EQ(stages[0].loader["settings"]["hsm_rt_buf_addr"].GetUint(), 0x200E0000u);
            // Stage 1: the keywriter, downloaded and started as the HSM runtime.
            EXPECT_EQ(stages[1].segments, row.keywriter);
            EXPECT_STREQ(stages[1].loader["id"].GetString(), row.kernelLoader.c_str());
            EXPECT_STREQ(stages[1].loader["settings"]["mode"].GetString(), "hsmrt");
            EXPECT_EQ(stages[1].loader["settings"]["hsm_rt_base_addr"].GetUint(), 0x200E0000u);
            EXPECT_FALSE(stages[1].loader.HasMember("image"));
            // Stage 2, the first to run: the boot loader that places the flash kernel.
            EXPECT_EQ(stages[2].segments, kFlashKernel);
            EXPECT_STREQ(stages[2].loader["id"].GetString(), row.bootLoader.c_str());
            EXPECT_FALSE(stages[2].loader.HasMember("image"));

            RazPackageDescription description;
            std::string error;
            ASSERT_TRUE(readRazPackageDescription(written, "", description, error)) << error;
            rapidjson::Document configuration;
            configuration.Parse(description.configuration.c_str());
            ASSERT_TRUE(configuration.IsObject()) << description.configuration;
            const auto& global = configuration["global"];
            EXPECT_STREQ(global["com_if"].GetString(), row.comIf.c_str());
            EXPECT_STREQ(global["top_mode"].GetString(), "kp");
            EXPECT_EQ(global["dry_run"].GetBool(), row.dryRun);
            // The module stores the debug password in the configuration, which the package carries for the
            // probe's target script; the printed package shows no trace of it.
            EXPECT_FALSE(global.HasMember("certspec")) << description.configuration;
            if (row.comIf == "jtag")
            {
                ASSERT_TRUE(global.HasMember("debug_password")) << description.configuration;
                EXPECT_EQ(global["debug_password"].GetString(), kDebugPassword);
            }
            else
                EXPECT_FALSE(global.HasMember("debug_password")) << description.configuration;
            EXPECT_EQ(shown.find(kDebugPassword), std::string::npos);
        }
    });
    EXPECT_TRUE(directoryEntries(temporary.path().string()).empty());
}

TEST(RazEngine, DaredKpArgumentTables)
{
    TemporaryDirectory directory;
    const std::string payloadPath = (directory / "kp.bin").string();
    payloadFile(payloadPath, false);
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        struct Row
        {
            std::vector<std::string> arguments;
            std::string defined; // the recorded defineKpTargetFromCli call
            std::string message;
        };
        const std::string chip = " chip=" + kChip;
        const std::string missingKeywriter = "File does not exist: \"kw.bin\".";
        const Row rows[] = {
            {{"--target=" + kChip + "-CPU1-uart-x-KP", "--otp-kw=kw.bin", "--dry-run"},
                "defineKpTargetFromCli: bankmode=0" + chip + " dry_run=true hsm_runtime=kw.bin name=29H85XTU9,TU8-CPU1-UART-X-KP port=serial",
                missingKeywriter},
            {{"--target=" + kChip + "-CPU1-CPU3-JTAG", "--otp-kw", "",
                 "--debug-password=0123456789abcdef0123456789ABCDEF"},
                "defineKpTargetFromCli: bankmode=2" + chip +
                    " debug_password=0123456789abcdef0123456789ABCDEF name=29H85XTU9,TU8-CPU1-CPU3-JTAG-KP port=jtag",
                "Unable to call function (targets_29H85x.defineKpTargetFromCli). A key-provisioning target needs the "
                "keywriter image (hsm_runtime)."},
            {{"--target=" + kChip + "-CPU3_JTAG-kp", "--otp-kw=kw.bin"},
                "defineKpTargetFromCli: bankmode=2" + chip + " hsm_runtime=kw.bin name=29H85XTU9,TU8-CPU3_JTAG-KP port=jtag",
                missingKeywriter},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.defined);
            recordedCalls(engine);
            std::vector<std::string> arguments = row.arguments;
            arguments.push_back(payloadPath);
            arguments.push_back((directory / "out.raz").string());
            RazCommandState state;
            std::ostringstream info;
            EXPECT_FALSE(runDaredKp(state, engine, daredKpOptions(arguments), info));
            EXPECT_EQ(state.message, row.message);
            EXPECT_EQ(state.exitStatus, 1);
            const rapidjson::Document calls = recordedCalls(engine);
            ASSERT_EQ(calls.Size(), 3u);
            EXPECT_EQ(recordedArguments(calls[2]), row.defined);
            EXPECT_EQ(info.str(), "");
        }
    });
    // Nothing but the payload: every temporary image is gone, and no package was written.
    EXPECT_EQ(directoryEntries(directory.path().string()), (std::vector<std::string>{"kp.bin"}));
}

// The shipped module's -KP packages need the flash kernel installed beside it; without it the build names the
// missing file.
TEST(RazEngine, DaredKpWithoutTheFlashKernelNamesIt)
{
    TemporaryDirectory directory;
    const std::string payloadPath = (directory / "kp.bin").string();
    payloadFile(payloadPath, false);
    const std::string keywriter = (directory / "keywriter.bin").string();
    hextest::writeFile(keywriter, "keywriter bytes");
    withEngine("shipped", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        RazCommandState state;
        std::ostringstream info;
        EXPECT_FALSE(runDaredKp(state, engine,
            daredKpOptions({"--target=" + kChip + "-CPU1-JTAG-KP", "--otp-kw=" + keywriter, payloadPath}), info));
        EXPECT_EQ(state.message, "File does not exist: \"" + std::string(TVX_RAZ_STAGE_DIR) +
                                     "/shipped/targets/29H85x_flash_kernel.hex\".");
        EXPECT_EQ(state.exitStatus, 1);
    });
    EXPECT_EQ(directoryEntries(directory.path().string()), (std::vector<std::string>{"keywriter.bin", "kp.bin"}));
}

TEST(RazEngine, DaredKpRefusals)
{
    TemporaryDirectory directory;
    const std::string payloadPath = (directory / "kp.bin").string();
    const kptest::Bytes payload = payloadFile(payloadPath, false);
    const std::string noCertificate = (directory / "zero.bin").string();
    hextest::writeFile(noCertificate, std::string(64, '\0'));
    const std::string brokenSecond = (directory / "broken.bin").string();
    hextest::writeFile(brokenSecond, std::string(payload.begin(), payload.end()) + std::string("\x30\x03\x02\x01\x00", 5));
    // Payloads no keywriter takes, beside a keywriter that is there: without the payload checks each of them
    // would be packaged.
    const std::string keywriter = (directory / "keywriter.bin").string();
    hextest::writeFile(keywriter, "keywriter bytes");
    const std::string truncated = (directory / "truncated.bin").string();
    hextest::writeFile(truncated, std::string(payload.begin(), payload.begin() + payload.size() / 2));
    const std::string garbage = (directory / "garbage.bin").string();
    hextest::writeFile(garbage, std::string("\x30\x82\x01\x00", 4) + std::string(256, '\x5A'));
    const std::string dualPath = (directory / "dual.bin").string();
    const kptest::Bytes dual = payloadFile(dualPath, true);
    const std::string truncatedSecond = (directory / "truncated-second.bin").string();
    hextest::writeFile(truncatedSecond, std::string(dual.begin(), dual.end() - 100));
    boost::filesystem::remove(dualPath);
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        struct Row
        {
            std::vector<std::string> arguments;
            int status;
            std::string message;
        };
        const std::string target = "--target=" + kChip + "-CPU1-JTAG-KP";
        const auto ownTarget = [](int n) { return "--target=" + kChip + "-CPU1-P" + std::to_string(n) + "-UART"; };
        const Row rows[] = {
            {{target, payloadPath}, 2, "Please specify --otp-kw"},
            {{"--target=29UNKNOWN-CPU1-JTAG-KP", "--otp-kw=kw.bin", payloadPath}, 1,
                "The chip is not an F29H85x device this module knows."},
            {{target, "--otp-kw=kw.bin", (directory / "missing.bin").string()}, 1, "Unable to read file."},
            {{target, "--otp-kw=kw.bin"}, 1, "Please specify key binary file."},
            {{target, "--otp-kw=kw.bin", "--print-key-info", noCertificate}, 1,
                "The payload carries no key-provisioning certificate."},
            {{target, "--otp-kw=kw.bin", "--print-key-info", brokenSecond}, 1,
                "Unable to parse the second key-provisioning certificate."},
            // Each on a target of its own: a configuration stays defined in the engine, keywriter and all.
            {{ownTarget(0), "--otp-kw=" + keywriter, noCertificate}, 1,
                "The payload carries no key-provisioning certificate."},
            {{ownTarget(1), "--otp-kw=" + keywriter, garbage}, 1, "Unable to parse the key-provisioning certificate."},
            {{ownTarget(2), "--otp-kw=" + keywriter, truncated}, 1, "Unable to parse the key-provisioning certificate."},
            {{ownTarget(3), "--otp-kw=" + keywriter, truncatedSecond}, 1,
                "Unable to parse the second key-provisioning certificate."},
            {{ownTarget(4), "--otp-kw=" + keywriter, brokenSecond}, 1,
                "Unable to parse the second key-provisioning certificate."},
            {{target, "--otp-kw=kw.bin", "--debug-password=12", payloadPath}, 2,
                "--debug-password must be 32 hex digits, as the security configuration profile spells it."},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.message);
            RazCommandState state;
            std::ostringstream info;
            EXPECT_FALSE(runDaredKp(state, engine, daredKpOptions(row.arguments), info));
            EXPECT_EQ(state.message, row.message);
            EXPECT_EQ(state.exitStatus, row.status);
        }
    });
    // No package was written, and no temporary image is left.
    EXPECT_EQ(directoryEntries(directory.path().string()),
        (std::vector<std::string>{"broken.bin", "garbage.bin", "keywriter.bin", "kp.bin", "truncated-second.bin",
            "truncated.bin", "zero.bin"}));
}

// The keywriter is read with the bound of a stage image: a device, a directory or a larger file is refused
// and nothing is written; a named pipe that hands over a keywriter works.
TEST(RazEngine, DaredKpKeywriterIsReadWithinItsBound)
{
    TemporaryDirectory directory;
    const std::string payloadPath = (directory / "kp.bin").string();
    payloadFile(payloadPath, false);
    const std::string folder = (directory / "folder.bin").string();
    boost::filesystem::create_directory(folder);
    // Sparse: their size alone refuses them.
    const std::string larger = (directory / "larger.bin").string();
    const std::string largerElf = (directory / "larger.out").string();
    for (const std::string& path : {larger, largerElf})
    {
        hextest::writeFile(path, "");
        boost::filesystem::resize_file(path, boundedfile::kStageImageBytes + 1);
    }
    const std::string keywriterBytes = "keywriter through a pipe";
    withEngine("fixture", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        // A configuration stays defined in the engine for the process: each run names its own target.
        int run = 0;
        const auto target = [&run] { return "--target=" + kChip + "-CPU1-K" + std::to_string(run++) + "-UART"; };
        const std::string package = (directory / "kp.raz").string();
        struct Row
        {
            std::string keywriter;
            std::string message;
        };
        const Row rows[] = {
            {"/dev/zero", "Unable to read file."},
            {folder, "Unable to read file."},
            {larger, "Unable to read file."},
            {largerElf, "Unable to load " + largerElf + " as 'elf': Unable to read file.."},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.keywriter);
            RazCommandState state;
            std::ostringstream info;
            EXPECT_FALSE(runDaredKp(state, engine,
                daredKpOptions({target(), "--otp-kw=" + row.keywriter, payloadPath, package}), info));
            EXPECT_EQ(state.message, row.message);
            EXPECT_EQ(state.exitStatus, 1);
            EXPECT_FALSE(boost::filesystem::exists(package));
        }

        const testsupport::FifoFeeder pipe((directory / "pipe.bin").string(), keywriterBytes);
        RazCommandState state;
        std::ostringstream info;
        ASSERT_TRUE(runDaredKp(state, engine,
            daredKpOptions({target(), "--otp-kw=" + pipe.path(), payloadPath, package}), info)) << state.message;
        EXPECT_TRUE(pipe.delivered());
        boost::shared_ptr<ProgData> stored;
        ASSERT_TRUE(RazBuilder::getProgDataFromRaz(package, "", "", stored)) << RazBuilder::mStaticErrorString;
        const std::vector<PackageStage> stages = packageStages(*stored);
        ASSERT_EQ(stages.size(), 3u);
        EXPECT_EQ(stages[1].segments,
            (ProgData::SegmentMap{{0u, std::vector<uint8_t>(keywriterBytes.begin(), keywriterBytes.end())}}));
    });
}

TEST(RazEngine, PrintKeyInfoOfASingleCertificate)
{
    TemporaryDirectory directory;
    const kptest::Bytes payload = payloadFile((directory / "kp.bin").string(), false);
    std::ostringstream out;
    std::string message;
    ASSERT_TRUE(printKeyInfo(payload, out, message)) << message;
    const std::string size = (boost::format("%x") % payload.size()).str();
    EXPECT_EQ(out.str().rfind("Payload\nTotal size 0x" + size + "\nFirst size 0x" + size + "\nSecond size 0x0\n"
                              "=== TI Certificate Summary ===\n", 0), 0u) << out.str();
    EXPECT_EQ(out.str().find("Dual certificate"), std::string::npos);
    std::ostringstream none;
    EXPECT_FALSE(printKeyInfo({}, none, message));
    EXPECT_EQ(message, "The payload carries no key-provisioning certificate.");
    EXPECT_FALSE(printKeyInfo({0x30, 0x03, 0x02, 0x01, 0x00}, none, message));
    EXPECT_EQ(message, "Unable to parse the key-provisioning certificate.");
    EXPECT_EQ(none.str(), "");
}

// The chips' target script, as the catalogue hands it to the probe (Base64 in the chip definition), loads
// and answers the keys of the C29 flasher loader.
TEST(RazEngine, ShippedTargetScriptAnswersTheFlasherKeys)
{
    TorvexConfigurator catalogue;
    ASSERT_TRUE(catalogue.loadTargetDefinitions(boost::filesystem::path(TVX_SOURCE_DIR) / "targets"))
        << catalogue.mLastError;
    ASSERT_TRUE(catalogue.setBinaryFile("image.out", "")) << catalogue.mLastError;
    ASSERT_TRUE(catalogue.activate("29H85xTU9,TU8-CPU1_JTAG")) << catalogue.mLastError;
    std::string target, chipText, banner;
    ASSERT_TRUE(catalogue.getTargetConfig(target, chipText, banner)) << catalogue.mLastError;
    ChipDef chip;
    ASSERT_TRUE(chip.set("", chipText));
    const auto script = EmuScript::instance();
    ASSERT_TRUE(script->load(chip.getScript())) << script->getLastError();

    const auto answer = [&](const std::string& key) {
        std::string value = "<none>";
        EXPECT_TRUE(script->attemptCallForString("getInfo", key, value)) << script->getLastError();
        return value;
    };
    // The script chooses no access port: the flasher loader selects CPU1's itself at this revision.
    EXPECT_EQ(answer("script-revision"), "1.0");
    EXPECT_EQ(answer("ramopen"), "0");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"mode", "bootload"}, {"bootmode", "wait"}, {"ramopen", "1"}, {"bootmode", "ram"}})
        EXPECT_TRUE(script->setParameter(key, value)) << script->getLastError();
    EXPECT_EQ(answer("ramopen"), "1");
    EXPECT_EQ(answer("bootmode"), "ram");
    EXPECT_EQ(answer("emubooten"), "1");
    EXPECT_EQ(answer("hsm-runtime"), "0");
    EXPECT_EQ(answer("flash-booted"), "0");
    EXPECT_EQ(answer("pc-in-flash"), "0");
    EXPECT_FALSE(answer("pc").empty());
    // The debug password the engine hands over is kept for the device, and never answered.
    EXPECT_TRUE(script->setParameter("debug-password", kDebugPassword)) << script->getLastError();
    std::string password;
    script->attemptCallForString("getInfo", "debug-password", password);
    EXPECT_EQ(password, "");
}

// mkkpcert through the real engine: the "pkcs11-providers" setting of the user's settings file names
// SoftHSM2, whose token holds both signing keys; an empty setting is refused with its own text.
TEST(RazEngine, MkkpcertFindsTokenKeysThroughTheProvidersSetting)
{
    TemporaryDirectory directory;
    sectest::SoftHsmToken softHsm;
    softHsm.importKey(kptest::keyPath("rsa-2048"), "01");
    softHsm.importKey(kptest::keyPath("p-256"), "02");
    const auto fingerprint = [](const char* key) { return kptest::hex(kptest::sha("SHA-256", kptest::publicKeyDer(key))); };
    const std::string out = (directory / "cert.bin").string();
    const po::variables_map options = commandLineOptions("mkkpcert", {"--ti-fek=" +
        kptest::writeTemporary(kptest::publicKeyDer("fek")), "--keys=smpk,bmpk",
        "--sign-pubkey-fp=" + fingerprint("rsa-2048"), "--sign-pubkey-fp-backup=" + fingerprint("p-256"),
        "--pkcs11-pin=" + std::string(sectest::SoftHsmToken::kPin), out});

    const std::string empty = "pkcs11-providers=\n";
    withEngine("bare", [&](Torvex& engine) {
        AuthoringStateRecord state;
        std::ostringstream err;
        EXPECT_FALSE(runMkkpcert(state, engine, options, err, nullptr));
        EXPECT_EQ(state.message, "Unable to find the Secondary Manufacturer key: no PKCS#11 provider is configured; "
                                 "see the pkcs11-providers setting.");
        EXPECT_EQ(state.exitStatus, 1);
    }, &empty);

    const std::string providers = std::string("pkcs11-providers=") + sectest::SoftHsmToken::kProvider + "\n";
    withEngine("bare", [&](Torvex& engine) {
        AuthoringStateRecord state;
        std::ostringstream err;
        ASSERT_TRUE(runMkkpcert(state, engine, options, err, nullptr)) << state.message;
        EXPECT_EQ(state.exitStatus, 0);
    }, &providers);
    const kptest::KpPayload payload = kptest::splitPayload(kptest::readBytes(out));
    ASSERT_FALSE(payload.secondary.empty());
    EXPECT_TRUE(kptest::opensslVerifies(payload.primary));
    EXPECT_TRUE(kptest::opensslVerifies(payload.secondary));
}

} // namespace
