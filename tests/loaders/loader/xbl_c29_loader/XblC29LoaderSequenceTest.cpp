/*
 * Runs whole stages of each loader mode against the scripted peer and compares the complete order
 * of commands, their words and the reports. The command stream is first condensed to short labels,
 * so that hundreds of program blocks become one entry, and single commands are then checked by
 * their index in the uncondensed list. Reports are compared either whole or as the texts of one
 * event type. Mode, image, run parameters and peer data are set before start(), since they decide
 * which path the stage takes.
 */
#include "XblC29KernelPeer.h"

#include <gmock/gmock.h>

using namespace c29test;
using testing::ElementsAre;

namespace {

// The commands in order, 0x3D with its sub-code ("3D6") and runs of 0x23 counted ("23x3").
std::vector<std::string> outline(const Peer& peer)
{
    std::vector<std::string> out;
    std::size_t run = 0;
    // Closes the current run of 0x23. It has to run before another command is added, to keep the
    // order, and once more after the loop, or a run at the end would be lost. For example 0x23,
    // 0x23, 0x3D 3 becomes "23x2", "3D3".
    auto flush = [&] {
        if (run)
            out.push_back("23x" + std::to_string(run));
        run = 0;
    };
    for (const auto& words : peer.commands())
    {
        // at() throws on an empty command, so the plain indexing further down is reached only when
        // a first word exists.
        if (words.at(0) == 0x23)
        {
            ++run;
            continue;
        }
        flush();
        char text[16];
        // The sub-code is printed in hex without padding, so {0x3D, 9, ...} gives "3D9"; a 0x3D
        // without a second word falls to the other branch and gives "3D".
        if (words[0] == 0x3D && words.size() >= 2)
            std::snprintf(text, sizeof text, "3D%X", unsigned(words[1]));
        else
            std::snprintf(text, sizeof text, "%02X", unsigned(words[0]));
        out.emplace_back(text);
    }
    flush();
    return out;
}

std::vector<std::string> texts(const Peer& peer, int type)
{
    std::vector<std::string> out;
    // Keeps the order of the reports, so ElementsAre on the result also checks the sequence.
    for (const auto& report : peer.reports)
        if (report.type == type)
            out.push_back(report.data);
    return out;
}

std::string infoData(const std::string& text)
{
    // Built by the loader's own event factory, so an expected text goes through the same encoding
    // as a reported one.
    return LoaderEvent::makeInfo(text)->data;
}

boost::shared_ptr<ProgData> segmentsImage(const std::vector<std::pair<std::uint32_t, std::size_t>>& segments)
{
    auto image = boost::make_shared<ProgData>(true, 1);
    for (const auto& [address, bytes] : segments)
    {
        std::vector<std::uint8_t> data(bytes);
        for (std::size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
        EXPECT_TRUE(image->addSegment(static_cast<int>(address), std::move(data)));
    }
    return image;
}

TEST(XblC29LoaderSequence, AppWithOneRateEveryUnitAndReport)
{
    Peer peer;
    // The mask selects sectors 0 and 2 and skips 1, which leads to two 0x21 commands below.
    configure(*peer.loader, Regions::None, R"("baudrate":[115200])", R"("sector_mask":[[true,false,true]])");
    ASSERT_TRUE(peer.loader->setParameter("final-stage", "1"));
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 96)));
    peer.start();
    peer.run();

    EXPECT_EQ(outline(peer), (std::vector<std::string>{"3E", "26", "04", "3D1", "3D2", "20", "21", "21", "23x3", "3D3",
                                                       "11"}));
    const auto commands = peer.commands();
    EXPECT_EQ(commands[4], (Words{0x3D, 2, 2}));
    // One erase for each selected sector, as a bit mask with the low word first: sector 0 is
    // 0x0001, sector 2 is 0x0004. Addresses, by contrast, are sent high word first.
    EXPECT_EQ(commands[6], (Words{0x21, 0x0001, 0x0000}));
    EXPECT_EQ(commands[7], (Words{0x21, 0x0004, 0x0000}));
    Words first{0x23, 0x1000, 0x1000};
    // Two bytes share a word with the earlier one in the high half, so the block starts 0x0102,
    // 0x0304.
    for (int i = 0; i < 32; i += 2)
        first.push_back(static_cast<std::uint16_t>((i + 1) << 8 | (i + 2)));
    EXPECT_EQ(commands[8], first);
    EXPECT_EQ(commands[10][1], 0x1000);
    // The third block starts 2 * 32 = 0x40 bytes after 0x10001000; addresses count bytes here.
    EXPECT_EQ(commands[10][2], 0x1040);
    for (const auto& unit : peer.sent)
    {
        // Parameter units are left out because they do not go to the kernel and carry another
        // address.
        if (!unit.isParameter())
        {
            EXPECT_EQ(unit.ta, 1u);
        }
    }

    // Progress stays at 0 through identification and erase and grows by a third for each of the
    // three blocks. The state is 1 until the last report, whose 0 marks the completed stage.
    EXPECT_THAT(
        peer.reports,
        ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                    expected(1, 0, LoaderEvent::makeTargetIdentified("0x12345678", "5")),
                    expected(1, 0,
                             LoaderEvent::makeInfo(
                                 "Device configuration:\n- Active flash bank mode: 2\n- Security state: HS-FS\n")),
                    expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2")),
                    expected(1, 0, LoaderEvent::makeSomeFlashErased({"S0"})),
                    expected(1, 0, LoaderEvent::makeSomeFlashErased({"S2"})),
                    expected(1, 0, LoaderEvent::makeFlashEraseCompleted()),
                    expected(1, 1.0 / 3, LoaderEvent::makeSomeMemoryProgrammed(0x10001000, 32)),
                    expected(1, 2.0 / 3, LoaderEvent::makeSomeMemoryProgrammed(0x10001020, 32)),
                    expected(1, 1.0, LoaderEvent::makeSomeMemoryProgrammed(0x10001040, 32)),
                    expected(1, 1.0, LoaderEvent::makeMemoryProgrammingCompleted()),
                    expected(1, 1.0, LoaderEvent::makeInfo("Flash bank mode committed to: 2")),
                    expected(1, 1.0, LoaderEvent::makeInfo("Resetting target (firmware XRSn)...")),
                    expected(0, 1.0, LoaderEvent::makeApplicationLaunched())));
}

TEST(XblC29LoaderSequence, AppWithTwoRatesSwitchesToTheRateTheDeviceGrants)
{
    Peer peer;
    configure(*peer.loader, Regions::None, R"("baudrate":[115200,921600,230400])");
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 32)));
    // The device grants 0x00070800 = 460800, neither the rate asked for nor any other in the list.
    peer.script = on(0x01, replyWords({0x41, 0x0007, 0x0800})); // 460800
    peer.start();
    peer.run();
    EXPECT_EQ(outline(peer),
              (std::vector<std::string>{"3E", "01", "26", "04", "3D1", "3D2", "20", "23x1", "3D3"}));
    // The second configured rate is requested, high word first: 0x000E1000 = 921600. The third
    // plays no part.
    EXPECT_EQ(peer.commands()[1], (Words{0x01, 0x000E, 0x1000}));
    std::vector<std::string> parameters;
    for (const auto& unit : peer.sent)
        if (unit.isParameter())
            parameters.push_back(unit.text());
    EXPECT_EQ(parameters.back(), R"({"param":"baudrate", "value":460800})");
    // The threshold, the first rate and the granted rate; 921600 must not be set on the link.
    EXPECT_EQ(parameters.size(), 3u);
    EXPECT_EQ(peer.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

TEST(XblC29LoaderSequence, AppWithSecurityConfigurationsOnly)
{
    Peer peer;
    configure(*peer.loader, Regions::Cpu1Cpu2, R"("baudrate":[115200])");
    ASSERT_TRUE(peer.loader->setParameter("final-stage", "1"));
    ASSERT_TRUE(peer.loader->setProgData(segmentsImage({{kCpu1Seccfg, 0x800}, {kCpu2Seccfg, 0x800}})))
        << peer.loader->getMessage();
    // Makes sure the security configurations are not also kept as ordinary blocks, which would
    // bring the bank mode and flash steps into the sequence.
    ASSERT_TRUE(peer.loader->payload().blocks.empty());
    peer.start();
    peer.run();
    // 4096 bytes in 28-byte segments.
    EXPECT_EQ(outline(peer), (std::vector<std::string>{"3E", "26", "04", "3D1", "23x147", "3D9", "11"}));
    const auto commands = peer.commands();
    // Index 4 is the first of the 147 segments, sent to the buffer at 0x200E0000 rather than to
    // the image's own address.
    EXPECT_EQ(commands[4][1], 0x200E);
    EXPECT_EQ(commands[4][2], 0x0000);
    // 4 commands and 147 segments come first, so this is index 151. It names the buffer and the
    // joint length, 2 * 0x800 = 4096, so one command covers both CPUs.
    EXPECT_EQ(commands[151], (Words{0x3D, 9, 0x200E, 0x0000, 4096}));
    EXPECT_THAT(texts(peer, LoaderEvent::Info),
                ElementsAre(infoData("Device configuration:\n- Active flash bank mode: 2\n- Security state: HS-FS\n"),
                            infoData("Starting security configuration programming (unsecure device)..."),
                            infoData("Starting secure provisioning..."),
                            infoData("Programming security configuration (all CPUs)..."),
                            infoData("Security configuration programmed successfully."),
                            infoData("Secure provisioning completed successfully."),
                            infoData("Resetting target (firmware XRSn)...")));
    EXPECT_EQ(peer.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

TEST(XblC29LoaderSequence, HsmRuntimeForKeyProvisioningSetsAndCommitsTheBankMode)
{
    Peer peer;
    configure(*peer.loader, Regions::None, R"("baudrate":[115200],"mode":"hsmrt","hsm_rt_base_addr":537919488)",
              R"("top_mode":"kp")");
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 64)));
    // This code is reported as bank mode 1, while key provisioning wants 2. The mode is therefore
    // set (3D2) and committed (3D3) before the runtime is downloaded.
    peer.bankModeCode = 6;
    peer.start();
    peer.run();
    EXPECT_EQ(outline(peer), (std::vector<std::string>{"3E", "26", "04", "3D1", "3D2", "3D3", "23x2", "3D4"}));
    const auto commands = peer.commands();
    EXPECT_EQ(commands[6][1], 0x2010); // relocated to the runtime's base, 0x20100000
    // The start command names the same base as the download, again high word first.
    EXPECT_EQ(commands.back(), (Words{0x3D, 4, 0x2010, 0x0000}));
    EXPECT_THAT(texts(peer, LoaderEvent::Info),
                ElementsAre(infoData("Device configuration:\n- Active flash bank mode: 1\n- Security state: HS-FS\n"),
                            infoData("Changing flash bank mode to 2 for key provisioning..."),
                            infoData("Flash bank mode committed to: 2"), infoData("Downloading HSMrt..."),
                            infoData(xblc29::hsmRuntimeText(peer.hsmRuntime))));
    EXPECT_EQ(peer.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

TEST(XblC29LoaderSequence, HsmRuntimeWithTheRightBankModeDownloadsAtOnce)
{
    Peer peer;
    configure(*peer.loader, Regions::None, R"("baudrate":[115200],"mode":"hsmrt")", R"("top_mode":"kp")");
    // The peer's bank mode is left at its default, which is already 2, so 3D2 and 3D3 drop out of
    // the sequence.
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 32)));
    peer.start();
    peer.run();
    EXPECT_EQ(outline(peer), (std::vector<std::string>{"3E", "26", "04", "3D1", "23x1", "3D4"}));
    EXPECT_EQ(peer.loader->state(), Loader::Completed);
}

TEST(XblC29LoaderSequence, KeyProvisioningDryRunAndCommit)
{
    for (const bool dryRun : {true, false})
    {
        SCOPED_TRACE(dryRun);
        Peer peer;
        configure(*peer.loader, Regions::None,
                  std::string(R"("baudrate":[115200],"mode":"kp","hsm_rt_buf_addr":536870912,"dryrun":)") +
                      (dryRun ? "true" : "false"));
        ASSERT_TRUE(peer.loader->setParameter("final-stage", "1"));
        ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 40)));
        peer.start();
        peer.run();
        // No chip ID or configuration request is made in this mode. The 40 bytes take a block of
        // 32 and one of 8.
        EXPECT_EQ(outline(peer), (std::vector<std::string>{"3E", "26", "23x2", "3D5", "11"}));
        const auto commands = peer.commands();
        EXPECT_EQ(commands[2][1], 0x2000);
        EXPECT_EQ(commands[3][1], 0x2000);
        // The second block lies 32 bytes into the buffer at 0x20000000, so keys travel in full
        // packets and not in the 28-byte segments of the security configuration.
        EXPECT_EQ(commands[3][2], 0x0020);
        // Buffer address, length in bytes, then the flag that separates the two runs: 0 tries the
        // keys out, 1 commits them.
        EXPECT_EQ(commands[4], (Words{0x3D, 5, 0x2000, 0x0000, 40, std::uint16_t(dryRun ? 0 : 1)}));
        EXPECT_THAT(texts(peer, LoaderEvent::Info),
                    ElementsAre(infoData("Downloading keys..."),
                                infoData(dryRun ? "Initiating key programming dry-run..." : "Committing keys..."),
                                infoData("OTP-KW operation completed successfully."),
                                infoData("Resetting target (firmware XRSn)...")));
        EXPECT_EQ(peer.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    }
}

TEST(XblC29LoaderSequence, CodeProvisioningCertificateDataDataCertificate)
{
    Peer peer;
    // HSM: a 60-byte certificate and 20000 bytes of data (two chunks); CPU1: a certificate and 100 bytes.
    configure(*peer.loader, Regions::None,
              R"("baudrate":[115200],"mode":"cp","hsm_rt_buf_addr":536870912,"certified_blocks":{)"
              R"("HSM":[268439552,60,268443648,20000],"CPU1":[268500992,60,268505088,100]})",
              R"("top_mode":"cp","active_domains":["HSM","CPU1"])");
    ASSERT_TRUE(peer.loader->setParameter("final-stage", "1"));
    ASSERT_TRUE(peer.loader->setProgData(
        segmentsImage({{0x10001000, 60}, {0x10002000, 20000}, {0x10010000, 60}, {0x10011000, 100}})))
        << peer.loader->getMessage();
    // Two certificates, HSM data cut into 16384 + 3616 bytes, and one piece of CPU1 data.
    ASSERT_EQ(peer.loader->payload().chunks.size(), 5u);
    peer.start();
    peer.run();
    // 16384 bytes are 586 segments, 3616 are 130, 100 are 4.
    EXPECT_EQ(outline(peer), (std::vector<std::string>{"3E", "26", "23x3", "3D6", "23x586", "3D7", "23x130", "3D7",
                                                       "3D8", "23x3", "3D6", "23x4", "3D7", "3D8", "11"}));
    const auto commands = peer.commands();
    // The 60-byte certificate: 28, 28 and 4 bytes at offsets 0, 28 and 56 of the buffer.
    EXPECT_EQ(commands[2].size(), 3u + 14u);
    EXPECT_EQ(commands[3].size(), 3u + 14u);
    EXPECT_EQ(commands[4].size(), 3u + 2u);
    EXPECT_EQ(commands[2][2], 0);
    EXPECT_EQ(commands[3][2], 28);
    EXPECT_EQ(commands[4][2], 56);
    // The length is that of the whole certificate, 60 bytes, not of its last segment.
    EXPECT_EQ(commands[5], (Words{0x3D, 6, 0x2000, 0x0000, 60}));

    std::vector<double> progress;
    // Drops consecutive repeats, leaving the distinct steps; a step backwards would still show up.
    for (const auto& report : peer.reports)
        if (progress.empty() || progress.back() != report.progress)
            progress.push_back(report.progress);
    // One fifth for each of the five chunks, certificates included. The comparison is exact, so
    // the progress has to be a quotient such as 3 / 5: adding up 0.2 three times gives a slightly
    // different double than 0.6.
    EXPECT_EQ(progress, (std::vector<double>{0, 0.2, 0.4, 0.6, 0.8, 1.0}));
    EXPECT_THAT(texts(peer, LoaderEvent::Info),
                ElementsAre(infoData("Starting security configuration provisioning..."),
                            infoData("Starting secure provisioning..."), infoData("Processing certificate for HSM..."),
                            infoData("Certificate processed successfully."), infoData("Programming flash for HSM..."),
                            infoData("Programming flash for HSM..."), infoData("Verifying integrity..."),
                            infoData("Processing certificate for CPU1..."),
                            infoData("Certificate processed successfully."), infoData("Programming flash for CPU1..."),
                            infoData("Verifying integrity..."), infoData("Secure provisioning completed successfully."),
                            infoData("Resetting target (firmware XRSn)...")));
    // The address is that of the shared buffer, so each chunk reports 0x20000000 and not its place
    // in flash. Certificates give no such report.
    EXPECT_THAT(texts(peer, LoaderEvent::SomeMemoryProgrammed),
                ElementsAre(LoaderEvent::makeSomeMemoryProgrammed(0x20000000, 16384)->data,
                            LoaderEvent::makeSomeMemoryProgrammed(0x20000000, 3616)->data,
                            LoaderEvent::makeSomeMemoryProgrammed(0x20000000, 100)->data));
    EXPECT_EQ(peer.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

TEST(XblC29LoaderSequence, ActivationRunPingsReportsTransmitErrorsAndFailsOnAPutError)
{
    Peer peer;
    configure(*peer.loader, Regions::None, R"("baudrate":[115200])");
    ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
    int pings = 0;
    peer.script = [&](const Sent& unit, std::size_t) -> std::optional<Answer> {
        if (unit.isParameter())
            return std::nullopt;
        ++pings;
        // A refused ping is reported and the run goes on; the failing put at the sixth ends it.
        if (pings == 2 || pings == 3)
            return Answer::refusal();
        if (pings == 6)
            return Answer::putFails(boost::asio::error::connection_reset);
        return Answer{}; // confirmed, no reply
    };
    peer.start();
    peer.run();
    EXPECT_EQ(pings, 6);
    EXPECT_EQ(outline(peer), std::vector<std::string>(6, "3E"));
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(1, 0, LoaderEvent::makeInfo(
                                               "Please reset target...\nClose window once target is running.")),
                            expected(1, 0, LoaderEvent::makeInfo("Transmit error.")),
                            expected(1, 0, LoaderEvent::makeInfo("Transmit error.")),
                            expected(3, 0, LoaderEvent::makeErrorOccurred("Unexpected error: system:104"))));
    // The run sends pings without waiting for replies, so silence from the device cannot end it.
    EXPECT_TRUE(peer.packets->indicationWaits().empty());
}

TEST(XblC29LoaderSequence, ActivationRunEndsSilentlyOnCancel)
{
    Peer peer;
    configure(*peer.loader, Regions::None, R"("baudrate":[115200])");
    ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
    peer.start();
    // Stops turning the loop once three pings are out, so the cancel falls in the middle of the
    // run.
    peer.run([&] { return peer.commands().size() >= 3; });
    peer.loader->cancel();
    peer.runDry();
    EXPECT_EQ(peer.finalReports(), 0);
    // The one report is the opening request to reset the target.
    EXPECT_EQ(peer.reports.size(), 1u);
    const std::size_t sent = peer.commands().size();
    peer.io.restart();
    // Gives a timer left armed the chance to send another ping; the count must not move and the
    // context must run out of work.
    peer.io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(peer.commands().size(), sent);
    EXPECT_TRUE(peer.io.stopped());
}

TEST(XblC29LoaderSequence, FinalStageReset)
{
    struct Case
    {
        const char* name;
        std::optional<Answer> reset;
        int state;
        bool finalStage;
    };
    // Whether the reset is answered, fails or is refused, the stage counts as completed, since
    // programming is already done. Only an aborted put ends it as cancelled, with state 2 and no
    // event.
    const Case cases[] = {
        {"sent", std::nullopt, 0, true},
        {"failed", Answer::putFails(boost::asio::error::connection_reset), 0, true},
        {"refused", Answer::refusal(), 0, true},
        {"cancelled", Answer::putFails(boost::asio::error::operation_aborted), 2, true},
        {"not final", std::nullopt, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Peer peer;
        configure(*peer.loader, Regions::None, R"("baudrate":[115200])");
        ASSERT_TRUE(peer.loader->setParameter("final-stage", c.finalStage ? "1" : "0"));
        ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 32)));
        // Without a scripted answer the peer's default applies.
        if (c.reset)
            peer.script = on(0x11, *c.reset);
        peer.start();
        peer.run();
        // A stage that is not the final one ends with the bank mode commit and leaves out the
        // reset.
        EXPECT_EQ(peer.commandCodes().back(), c.finalStage ? 0x11 : 0x3D);
        EXPECT_EQ(peer.reports.back(),
                  expected(c.state, 1.0,
                           c.state == 2 ? LoaderEvent::makeNoEvent() : LoaderEvent::makeApplicationLaunched()));
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

} // namespace
