// The shipped F29H85x module as a user meets it, with the stand-in flash kernel installed beside it (the
// kernel stage): dared on every shipped CPU configuration and dared-cp on a CPU and an -HSM configuration,
// each package read back; without the kernel, the commands name it and write nothing; and JTAG jobs of such
// packages through the engine, the real TI probe plug-in and the stand-in GTI driver, whose CPU1 core is
// a device with the XBL-C29 kernel model behind the RAM mailbox.
#include "../../hex/HexTestSupport.h"
#include "../../kxemu/emu/ti_emu/GtiStandInTree.h"
#include "RazCliSupport.h"
#include "RazEngineStage.h"
#include "RazTestOptions.h"
#include "core/RazBuilder.h"
#include "image/JsonParse.h"
#include "image/ProgData.h"
#include "support/XblC29MailboxKernel.h"
#include "torvex/cli/AuthoringCommands.h"
#include "torvex/targets/RazPackageDescription.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace shipped_targets_test_cases {

using namespace cli;
using hextest::TemporaryDirectory;
using razcli::kBlockSize;
using razcli::kWindows;
using razcli::shell;
namespace fs = boost::filesystem;

const std::vector<std::string> kChips = {"29H85xTU9,TU8", "29H85xDU7,DU6", "29H85xTM8,DM7,DM6", "29H85xDM4,DM3"};
// Has 32 hex digits, the length the option requires, in mixed case, so the comparison with the
// package also shows that the case is kept.
const std::string kDebugPassword = "0123456789abcdef0123456789ABCDEF";
constexpr uint32_t kApplication = 0x10001000;
constexpr uint32_t kHsmApplication = 0x10C01000;
// The stand-in flash kernel of tests/data/authoring: 64 bytes of FLASHKERNEL at 0x20100000.
constexpr uint32_t kKernelAddress = 0x20100000;
constexpr std::size_t kKernelBytes = 64;
// The mailbox the shipped module names, and the device's RAM buffers.
constexpr uint32_t kMailbox = 0x2003F000;
// Both the package's emubuf setting and the model behind the probe are held to this size and to
// the address above, so host and device agree on one mailbox.
constexpr uint32_t kMailboxWords = 0x800;
constexpr uint32_t kProgramBuffer = 0x20001000;
constexpr uint32_t kHsmBuffer = 0x200E0000;

// Cycles through the text from its first character: 64 bytes of FLASHKERNEL are five whole copies
// and the nine letters FLASHKERN. The text must not be empty, since the index is taken modulo its
// length.
std::vector<uint8_t> repeated(const std::string& text, std::size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(text[i % text.size()]);
    return bytes;
}

// 256 bytes of `text` at `address`, made by srec_cat.
std::string codeHex(const TemporaryDirectory& directory, const std::string& name, uint32_t address,
    const std::string& text)
{
    const std::string path = (directory / name).string();
    // The end address of srec_cat's range is exclusive, so adding 0x100 gives 256 bytes. Only the
    // path is quoted; the text goes to the shell bare and must be one plain word.
    shell("srec_cat -generate " + razcli::hex32(address) + " " + razcli::hex32(address + 0x100) + " -repeat-string " +
        text + " -o '" + path + "' -intel");
    return path;
}

std::string keyFile(const TemporaryDirectory& directory)
{
    const std::string path = (directory / "sign.pem").string();
    shell("openssl genrsa -traditional -out '" + path + "' 2048 2>&1");
    return path;
}

// The definition is JSON text whose object wraps the wanted member under its own name, and this
// returns the member alone. If the text is missing or malformed the test is marked failed, yet the
// caller gets an empty object, so its HasMember checks stay valid.
rapidjson::Document noteObject(const ProgData& stage, const char* name)
{
    rapidjson::Document note;
    if (!parseJson(note, stage.getDefinition(name)) || !note.IsObject() || !note.HasMember(name))
    {
        ADD_FAILURE() << "no " << name << " note: " << stage.getDefinition(name);
        note.SetObject();
        return note;
    }
    rapidjson::Document member;
    // The copy has to be deep and use the new document's allocator, because note frees its memory
    // on return.
    member.CopyFrom(note[name], member.GetAllocator());
    return member;
}

std::string loaderId(const ProgData& stage)
{
    const rapidjson::Document loader = noteObject(stage, "loader");
    return loader.IsObject() && loader.HasMember("id") ? loader["id"].GetString() : "";
}

// The package's configuration data, as the catalogue reads it back.
rapidjson::Document packageGlobal(const std::string& package)
{
    RazPackageDescription description;
    std::string error;
    rapidjson::Document configuration;
    EXPECT_TRUE(readRazPackageDescription(package, "", description, error)) << error;
    // The order matters: HasMember may be asked only of an object, so the parse and type checks
    // come first. On failure the caller gets an empty object, in which later HasMember checks are
    // false.
    if (!parseJson(configuration, description.configuration) || !configuration.IsObject() ||
        !configuration.HasMember("global"))
    {
        ADD_FAILURE() << description.configuration;
        configuration.SetObject();
        return configuration;
    }
    rapidjson::Document global;
    global.CopyFrom(configuration["global"], global.GetAllocator());
    return global;
}

// A failed read is recorded here, but the pointer comes back all the same, perhaps empty, so
// callers assert it before use.
boost::shared_ptr<ProgData> readBack(const std::string& package)
{
    boost::shared_ptr<ProgData> image;
    EXPECT_TRUE(RazBuilder::getProgDataFromRaz(package, "", "", image) && image) << RazBuilder::mStaticErrorString;
    return image;
}

// The two stages of a shipped configuration's package: the kernel loader with the image, the boot loader
// with the stand-in kernel; the image holds `bytes` at `address`, and its sector mask is one erase vector.
void expectShippedStages(const ProgData& package, bool jtag, uint32_t address, const std::vector<uint8_t>& bytes)
{
    // The interface picks both loader names: XblEmuC29Loader over EmuC29Loader for JTAG,
    // XblC29Loader over TiC29UartLoader for UART. A failed ASSERT below leaves this function only,
    // and the calling test goes on.
    EXPECT_EQ(loaderId(package), jtag ? "XblEmuC29Loader" : "XblC29Loader");
    const rapidjson::Document loader = noteObject(package, "loader");
    if (jtag)
    {
        ASSERT_TRUE(loader.HasMember("settings") && loader["settings"].HasMember("emubuf"));
        EXPECT_EQ(loader["settings"]["emubuf"][0].GetUint(), kMailbox);
        EXPECT_EQ(loader["settings"]["emubuf"][1].GetUint(), kMailboxWords);
        EXPECT_STREQ(loader["settings"]["emuprotocol"].GetString(), "continuous");
    }
    else
    {
        ASSERT_TRUE(loader.HasMember("settings") && loader["settings"].HasMember("baudrate"));
        EXPECT_EQ(loader["settings"]["baudrate"][0].GetUint(), 115200u);
    }
    // Gaps are filled with 0xFF, a value that occurs in neither test text, so a missing byte shows
    // up as a difference.
    EXPECT_EQ(package.getBinaryBlock(address, uint32_t(bytes.size()), 0xFF), bytes);

    const rapidjson::Document global = noteObject(package, "global");
    for (const char* mask : {"sector_mask", "image_erasable_sector_mask"})
    {
        ASSERT_TRUE(global.HasMember(mask)) << mask;
        ASSERT_EQ(global[mask].Size(), 1u) << mask << ": one erase vector";
        EXPECT_GE(global[mask][0].Size(), 1u);
        EXPECT_LE(global[mask][0].Size(), 64u) << mask;
    }

    ASSERT_TRUE(package.mLoader);
    const ProgData& boot = *package.mLoader;
    EXPECT_EQ(loaderId(boot), jtag ? "EmuC29Loader" : "TiC29UartLoader");
    // Comparing the whole segment map, not one block, shows that the boot stage carries the kernel
    // and nothing else.
    EXPECT_EQ(boot.mSegments, (ProgData::SegmentMap{{kKernelAddress, repeated("FLASHKERNEL", kKernelBytes)}}));
    EXPECT_FALSE(boot.mLoader);
}

// Four chips times four configurations give 16 packages, each built, read back and removed in
// turn. The same command is then given two lines that it must refuse.
TEST(ShippedTargets, DaredWritesAPackageOnEveryShippedCpuConfiguration)
{
    TemporaryDirectory directory;
    const std::string application = codeHex(directory, "app.hex", kApplication, "CODE");
    const std::vector<uint8_t> code = repeated("CODE", 0x100);
    withEngine("kernel", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        for (const std::string& chip : kChips)
            for (const std::string configuration : {"-CPU1_JTAG", "-CPU3_JTAG", "-CPU1-CPU3_JTAG", "-CPU1_UART"})
            {
                const std::string target = chip + configuration;
                SCOPED_TRACE(target);
                const bool jtag = configuration.find("JTAG") != std::string::npos;
                const std::string package = (directory / "app.raz").string();
                std::vector<std::string> arguments = {"--target=" + target, application, package};
                if (jtag)
                    arguments.push_back("--debug-password=" + kDebugPassword);
                RazCommandState state;
                ASSERT_TRUE(runDared(state, engine, commandLineOptions("dared", arguments))) << state.message;
                const auto image = readBack(package);
                ASSERT_TRUE(image);
                expectShippedStages(*image, jtag, kApplication, code);
                // The password of a JTAG configuration travels in the package, for the engine's target script.
                const rapidjson::Document global = packageGlobal(package);
                if (jtag)
                {
                    ASSERT_TRUE(global.HasMember("debug_password"));
                    EXPECT_EQ(global["debug_password"].GetString(), kDebugPassword);
                }
                else
                    EXPECT_FALSE(global.HasMember("debug_password"));
                // All rounds write to the same path. Removing the package keeps a later round from
                // reading an earlier result, and lets the check after the engine block expect that
                // no file is left.
                fs::remove(package);
            }

        // The -HSM configurations keep dared's refusal; the UART one refuses a debug password.
        for (const auto& [arguments, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"--target=" + kChips[0] + "-HSM_JTAG", application},
                     "An -HSM target is programmed through code provisioning; build its raz with dared-cp."},
                 {{"--target=" + kChips[0] + "-CPU1_UART", "--debug-password=" + kDebugPassword, application},
                     "--debug-password applies to F29x JTAG targets only."}})
        {
            RazCommandState state;
            EXPECT_FALSE(runDared(state, engine, commandLineOptions("dared", arguments)));
            EXPECT_EQ(state.message, message);
            // Status 2 marks a refused request; a missing kernel file gives 1 in the test further
            // down.
            EXPECT_EQ(state.exitStatus, 2);
        }
    });
    EXPECT_FALSE(fs::exists(directory / "app.raz"));
}

// Covers three combinations: a JTAG CPU target with a seccfg template and a password, a UART one
// with neither, and an HSM one with an image at the HSM's address. One state serves all three
// runs, since each must succeed.
TEST(ShippedTargets, DaredCpWritesCpuUartAndHsmPackages)
{
    TemporaryDirectory directory;
    const std::string key = keyFile(directory);
    const std::string application = codeHex(directory, "app.hex", kApplication, "CODE");
    const std::string hsmImage = codeHex(directory, "hsm.hex", kHsmApplication, "HSMC");
    const std::string openTemplate = std::string(TVX_SOURCE_DIR) + "/targets/f29h85x-open.lua";
    withEngine("kernel", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        const std::string cpu = (directory / "cpu.raz").string();
        RazCommandState state;
        ASSERT_TRUE(runDaredCp(state, engine, commandLineOptions("dared-cp",
            {"--target=" + kChips[0] + "-CPU1_JTAG", "--seccfg=" + openTemplate, "--sign-key-file=" + key,
                "--debug-password=" + kDebugPassword, application, cpu}))) << state.message;
        auto image = readBack(cpu);
        ASSERT_TRUE(image);
        expectShippedStages(*image, true, kApplication, repeated("CODE", 0x100));
        for (const uint32_t window : kWindows)
            EXPECT_EQ(image->getBinaryBlock(window, kBlockSize, 0xFF).size(), kBlockSize) << razcli::hex32(window);
        const rapidjson::Document global = packageGlobal(cpu);
        ASSERT_TRUE(global.HasMember("debug_password"));
        EXPECT_EQ(global["debug_password"].GetString(), kDebugPassword);

        const std::string uart = (directory / "uart.raz").string();
        ASSERT_TRUE(runDaredCp(state, engine, commandLineOptions("dared-cp",
            {"--target=" + kChips[0] + "-CPU1_UART", "--sign-key-file=" + key, application, uart}))) << state.message;
        image = readBack(uart);
        ASSERT_TRUE(image);
        expectShippedStages(*image, false, kApplication, repeated("CODE", 0x100));
        // No password was given and the interface is serial, so the key itself is absent, not
        // merely empty.
        EXPECT_FALSE(packageGlobal(uart).HasMember("debug_password"));

        const std::string hsm = (directory / "hsm.raz").string();
        ASSERT_TRUE(runDaredCp(state, engine, commandLineOptions("dared-cp",
            {"--target=" + kChips[0] + "-HSM_JTAG", "--sign-key-file=" + key, hsmImage, hsm}))) << state.message;
        image = readBack(hsm);
        ASSERT_TRUE(image);
        expectShippedStages(*image, true, kHsmApplication, repeated("HSMC", 0x100));
        // The HSM JTAG target built without --debug-password still has the key, with an empty
        // string, unlike the UART package above where the key is missing.
        EXPECT_EQ(packageGlobal(hsm)["debug_password"].GetString(), std::string());
    });
}

// Without the flash kernel beside the module, each command names the file and writes no package.
TEST(ShippedTargets, WithoutTheFlashKernelTheCommandsNameIt)
{
    TemporaryDirectory directory;
    const std::string key = keyFile(directory);
    const std::string application = codeHex(directory, "app.hex", kApplication, "CODE");
    const std::string package = (directory / "out.raz").string();
    withEngine("shipped", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        // The stage named shipped has the module but not the kernel file, and the message quotes
        // the full path inside it. The same text is expected from dared and dared-cp, with no lead
        // added by either.
        const std::string missing =
            "File does not exist: \"" + std::string(TVX_RAZ_STAGE_DIR) + "/shipped/targets/29H85x_flash_kernel.hex\".";
        for (const std::string target : {"-CPU1_JTAG", "-CPU1_UART"})
        {
            RazCommandState state;
            EXPECT_FALSE(runDared(state, engine, commandLineOptions("dared", {"--target=" + kChips[0] + target,
                application, package})));
            EXPECT_EQ(state.message, missing) << target;
            EXPECT_EQ(state.exitStatus, 1);
        }
        RazCommandState state;
        EXPECT_FALSE(runDaredCp(state, engine, commandLineOptions("dared-cp",
            {"--target=" + kChips[0] + "-CPU1_JTAG", "--sign-key-file=" + key, application, package})));
        EXPECT_EQ(state.message, missing);
        EXPECT_EQ(state.exitStatus, 1);
    });
    // All three attempts name this one path, so a single check after the last covers them.
    EXPECT_FALSE(fs::exists(package));
}

// The device behind the probe: the XBL-C29 kernel model behind the mailbox the module names, with RAM for
// the flasher, the kernel's program buffer and the HSM runtime's buffer, and the seccfg blocks where the
// HSM places them.
class ProbeDevice : public emu_test::XblC29MailboxKernel
{
public:
    // The mailbox address and size are those that expectShippedStages demands of the package. An
    // access outside the RAM described here counts as a violation, so a change in the kernel's RAM
    // use needs a change in these buffers.
    ProbeDevice() : XblC29MailboxKernel(Protocol::Continuous, kMailbox, kMailboxWords)
    {
        addBuffer(kKernelAddress, 0x1000);
        addBuffer(kProgramBuffer, 0x400);
        addBuffer(kHsmBuffer, 3 * kBlockSize);
        model().setProgramBuffer(kProgramBuffer, 0x200);
        model().setSecurityConfigurationBlocks({kWindows[0], kWindows[1], kWindows[2]});
    }
};

// The job's final feedback record (progress 1.0 or an error), or nothing within the deadline.
class JobFeedback
{
public:
    // The returned function keeps a pointer to this object, so the object must outlive the job. It
    // may run on another thread than the waiting test, which is why the members are touched under
    // the mutex.
    Torvex::Feedback callback()
    {
        return [this](const std::string& list) {
            rapidjson::Document document;
            if (!parseJson(document, list) || !document.IsArray())
                return;
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& record : document.GetArray())
            {
                if (!record.IsObject() || std::string(record["key"].GetString()) != "action_feedback")
                    continue;
                const auto& val = record["val"];
                const std::string error = val["error"].GetString();
                mTexts.push_back(std::string(val["text"].GetString()) + (error.empty() ? "" : " / " + error));
                // Either sign ends the job: a progress of exactly 1.0, or an error text whatever
                // the progress. A record with progress 0.5 and no error only adds its text.
                if (val["progress"].GetDouble() == 1.0 || !error.empty())
                {
                    mFinal = true;
                    mError = error;
                }
            }
            // Notifies once per list, even without a final record; the waiter tests mFinal itself
            // and sleeps on.
            mChanged.notify_all();
        };
    }

    // Waits generously for the final record; its error text ("" for success).
    std::string waitForEnd()
    {
        // The predicate is tested before sleeping, so a job that ended before this call is not
        // missed. On a timeout the test is marked failed and the error text held so far, possibly
        // empty, is returned.
        std::unique_lock<std::mutex> lock(mMutex);
        EXPECT_TRUE(mChanged.wait_for(lock, std::chrono::minutes(3), [this] { return mFinal; })) << "no final record";
        return mError;
    }

    std::string texts()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string all;
        for (const auto& text : mTexts)
            all += text + "\n";
        return all;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mTexts;
    bool mFinal = false;
    std::string mError;
};

// Programs `package` as tvx-cli load does, on the probe xds110.
void programThroughProbe(Torvex& engine, const std::string& package, JobFeedback& feedback)
{
    // The calls build on each other: the opened package supplies the configurations, the chosen
    // one and the port come before prepareAction, and performAction runs what was prepared. A
    // fatal check stops the sequence there, since the next call would work on a state that was not
    // set up.
    ASSERT_EQ(engine.openFile(package, ""), 0) << engine.getLastError();
    std::map<std::string, std::vector<std::string>> configurations;
    ASSERT_EQ(engine.getConfigurations(configurations), 0);
    ASSERT_FALSE(configurations.empty());
    ASSERT_EQ(engine.setComInterface(configurations.begin()->first, configurations.begin()->second.front()), 0);
    // Starts at -1 so that an interface type left unwritten cannot pass as 1.
    int32_t kind = -1;
    EXPECT_EQ(engine.getInterfaceType(kind), 0);
    EXPECT_EQ(kind, 1) << "a JTAG configuration";
    std::string port = "xds110";
    engine.setPort(port);
    ASSERT_EQ(engine.prepareAction("program", port), 0) << engine.getLastError();
    ASSERT_EQ(engine.performAction(feedback.callback()), 0) << engine.getLastError();
    // A 0 from performAction is not the outcome; that comes with the final record. The texts are
    // collected only if the comparison fails, after the wait, so they include the last one
    // received.
    EXPECT_EQ(feedback.waitForEnd(), "") << feedback.texts();
}

// Flattens the segments to one entry per address, so the comparison with the flash does not depend
// on how the data is cut: 256 bytes at 0x10001000 give the keys 0x10001000 to 0x100010FF.
std::map<uint32_t, uint8_t> bytesOf(const ProgData& image)
{
    std::map<uint32_t, uint8_t> bytes;
    for (const auto& [address, segment] : image.mSegments)
        for (std::size_t i = 0; i < segment.size(); ++i)
            bytes[address + uint32_t(i)] = segment[i];
    return bytes;
}

// The flasher went to CPU1's RAM, and the device's flash holds the package's image, byte for byte.
void expectProgrammed(ProbeDevice& device, const ProgData& package)
{
    EXPECT_EQ(device.violations(), 0) << "an access outside the device's RAM";
    // peek returns one 16-bit value per byte, so the expected kernel bytes are widened before they
    // are compared.
    const std::vector<uint16_t> flasher = device.peek(kKernelAddress, kKernelBytes);
    const std::vector<uint8_t> kernel = repeated("FLASHKERNEL", kKernelBytes);
    EXPECT_EQ(flasher, std::vector<uint16_t>(kernel.begin(), kernel.end()));
    // Both sides are full maps, so a byte programmed outside the image fails as much as a missing
    // one.
    EXPECT_EQ(device.model().flash(), bytesOf(package));
    EXPECT_EQ(device.model().erasedSectors(), std::vector<uint16_t>{0}) << "the image's one erase sector";
    EXPECT_EQ(device.model().crcErrors(), 0);
}

// Programs `package` into `device`, attached as the memory of CPU1's core, and compares.
void programTheDevice(Torvex& engine, const GtiStandInTree& tree, const std::string& package, ProbeDevice& device)
{
    // The attachment must exist before the job opens the probe and last until it has ended, so it
    // is the first local here; the device belongs to the caller and outlives it.
    GtiStandInAttachment attachment(tree, "libtixds510c29x.so", "xds2xx/c29xx_cpu1", device);
    JobFeedback feedback;
    programThroughProbe(engine, package, feedback);
    const auto image = readBack(package);
    ASSERT_TRUE(image);
    expectProgrammed(device, *image);
}

TEST(ShippedTargets, JtagJobsProgramTheDeviceThroughTheProbe)
{
    TemporaryDirectory directory;
    const std::string key = keyFile(directory);
    const std::string application = codeHex(directory, "app.hex", kApplication, "CODE");
    const std::string openTemplate = std::string(TVX_SOURCE_DIR) + "/targets/f29h85x-open.lua";
    // The settings below pass this tree's root to the engine, so the library and drivers are put
    // in place before it starts.
    GtiStandInTree tree;
    tree.addSupportLibrary();
    for (const char* driver : {"libtixds510c29x.so", "libtixds510sec_ap.so", "libtixds510cortexm.so"})
        tree.addDriver(driver);
    const std::string settings = "ccs-base-path=" + tree.root().string() + "\nxds110-auto-update=off\n";
    withEngine("kernel", [&](Torvex& engine) {
        setenv("TMPDIR", directory.path().c_str(), 1);
        const std::string dared = (directory / "dared.raz").string();
        RazCommandState state;
        ASSERT_TRUE(runDared(state, engine, commandLineOptions("dared",
            {"--target=" + kChips[0] + "-CPU1_JTAG", "--debug-password=" + kDebugPassword, application, dared})))
            << state.message;
        const std::string cp = (directory / "cp.raz").string();
        ASSERT_TRUE(runDaredCp(state, engine, commandLineOptions("dared-cp",
            {"--target=" + kChips[0] + "-CPU1_JTAG", "--seccfg=" + openTemplate, "--sign-key-file=" + key,
                application, cp}))) << state.message;

        {
            SCOPED_TRACE("dared");
            // A new device per package, so the flash contents, erased sectors and commands checked
            // afterwards come from this one job.
            ProbeDevice device;
            programTheDevice(engine, tree, dared, device);
            // The kernel committed the chip's bank mode (2), then the job ended with the device's reset.
            EXPECT_EQ(device.model().bankModeCode(), 9);
            ASSERT_FALSE(device.commands().empty());
            EXPECT_EQ(device.commands().back(), (std::vector<uint16_t>{0x11}));
        }
        {
            SCOPED_TRACE("dared-cp");
            ProbeDevice device;
            // The code-provisioning chip of a CPU1 target is in bank mode 0, as the device must be.
            device.model().setBankModeCode(3);
            // The bank mode code is set before this call attaches the device, so it is already
            // there at the job's first access.
            programTheDevice(engine, tree, cp, device);
        }
    }, &settings);
}

} // namespace shipped_targets_test_cases
