// Secure provisioning against the XBL-C29 kernel model on a scripted peer: each chunk written into the HSM
// runtime buffer, then the command of its type, in the payload's order, with its progress and its texts.
#include "XblEmuC29TestSupport.h"

#include <gmock/gmock.h>

namespace emuc29_provisioning_test {

using namespace emuc29test;
using emu_test::XblC29KernelModel;
using testing::ElementsAre;

// Picks the 0x3D commands in the order they were sent and leaves out the rest, such as the ping
// 0x3E. The length is tested first, so a shorter command is never read past its end.
std::vector<Words> chunkCommands(const ModelPeer& peer)
{
    std::vector<Words> out;
    for (const auto& words : peer.commands())
        if (words.size() >= 2 && words[0] == 0x3D)
            out.push_back(words);
    return out;
}

// The sub-codes follow the payload: 6 for the certificate, 7 for each data chunk, 8 to verify and
// 9 for the security configuration. The 20000 bytes of data go out as 16384 + 3616. Every chunk
// uses the same buffer at 0x200E0000, so a chunk must be consumed before the next one is written;
// the verification carries neither address nor length.
TEST(XblEmuC29LoaderProvisioning, CertificateDataDataVerifySecurityConfiguration)
{
    ModelPeer peer;
    configureCodeProvisioning(peer);
    peer.start();
    peer.run();
    EXPECT_THAT(chunkCommands(peer),
                ElementsAre(Words{0x3D, 6, 0x200E, 0, 100}, Words{0x3D, 7, 0x200E, 0, 16384},
                            Words{0x3D, 7, 0x200E, 0, 3616}, Words{0x3D, 8}, Words{0x3D, 9, 0x200E, 0, 4096}));
    // What the HSM read from its buffer is each chunk.
    const auto& chunks = peer.loader->payload().chunks;
    std::vector<std::vector<std::uint8_t>> read;
    // The verification reads no bytes and is skipped, which leaves one entry per chunk.
    for (const auto& received : peer.model->received())
        if (!received.bytes.empty())
            read.push_back(received.bytes);
    EXPECT_EQ(read, chunks);
    // Four chunks make steps of 0.25. Five values are collected because two come from the success
    // texts and three from the reports of programmed memory; the verification moves nothing
    // forward.
    std::vector<double> progress;
    for (const auto& report : peer.reports)
        if (report.type == LoaderEvent::Info && (infoText(report) == "Certificate processed successfully." ||
                                                 infoText(report) == "Security configuration programmed successfully."))
            progress.push_back(report.progress);
        else if (report.type == LoaderEvent::SomeMemoryProgrammed)
            progress.push_back(report.progress);
    EXPECT_THAT(progress, ElementsAre(0.25, 0.5, 0.75, 1.0, 1.0));
    EXPECT_THAT(infoTexts(peer.reports), ElementsAre("Starting secure provisioning...", "Processing certificate for HSM...",
                                   "Certificate processed successfully.", "Programming flash for HSM...",
                                   "Programming flash for HSM...", "Verifying integrity...",
                                   "Programming security configuration (all CPUs)...",
                                   "Security configuration programmed successfully.",
                                   "Secure provisioning completed successfully."));
    EXPECT_EQ(peer.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
    EXPECT_EQ(peer.finalReports(), 1);
}

TEST(XblEmuC29LoaderProvisioning, FailuresOfTheChunkCommands)
{
    const struct
    {
        std::uint16_t subCode;
        // Empty means that the kernel stays silent, which ends in a link error; a reply that is
        // there but bad gives an ErrorOccurred instead. Too few words, as in {0x7D, 7}, or the
        // sub-code of another step, as in {0x7D, 6, 0} after a 9, count as invalid.
        std::optional<Words> reply;
        xbltest::Report report;
    } cases[] = {
        {6, Words{0x7D, 6, 1, 0xFFFF},
         expected(3, 0, LoaderEvent::makeErrorOccurred("Certificate processing failed: 1/65535. The certificate "
                                                       "authenticated, but the HSM did not erase the CPU's flash for "
                                                       "this image."))},
        {6, Words{0x7D, 6, 4}, expected(3, 0, LoaderEvent::makeErrorOccurred("Certificate processing failed: 4"))},
        {6, std::nullopt, expected(3, 0, LoaderEvent::makeLinkError("No response to certificate processing."))},
        {7, Words{0x7D, 7}, expected(3, 0.25, LoaderEvent::makeErrorOccurred("Invalid data programming response."))},
        {7, Words{0x7D, 7, 3, 4}, expected(3, 0.25, LoaderEvent::makeErrorOccurred("Data programming failed: 3/4"))},
        {8, Words{0x7D, 8, 2}, expected(3, 0.75, LoaderEvent::makeErrorOccurred("Verification failed: 2"))},
        {8, std::nullopt, expected(3, 0.75, LoaderEvent::makeLinkError("No response to verification."))},
        {9, Words{0x7D, 9, 2, 9},
         expected(3, 0.75, LoaderEvent::makeErrorOccurred("Security configuration programming failed: 2/9"))},
        {9, Words{0x7D, 6, 0},
         expected(3, 0.75, LoaderEvent::makeErrorOccurred("Invalid security configuration programming response."))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.report.data);
        // A new peer for each case, since a job that has failed cannot serve the next one.
        ModelPeer peer;
        configureCodeProvisioning(peer);
        peer.model->setOverride([&](const Words& command, int) -> std::optional<XblC29KernelModel::Override> {
            // Returning nullopt leaves the command to the model, so all steps before the chosen
            // one succeed and the job really gets that far.
            if (command.size() < 2 || command[0] != 0x3D || command[1] != c.subCode)
                return std::nullopt;
            XblC29KernelModel::Override override;
            // With no reply added, the override is still returned, and its empty list means
            // silence. That differs from nullopt above, where the model answers itself.
            if (c.reply)
                override.replies.push_back(*c.reply);
            return override;
        });
        peer.start();
        peer.run();
        EXPECT_EQ(peer.reports.back(), c.report);
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

// The first job has no certified blocks: setProgData accepts the image, and the failure comes only
// once the job runs, after the ping and the 0x24 query and before any provisioning command. The
// second sets final-stage and must end with command 0x11, while its final report stays the same as
// without it.
TEST(XblEmuC29LoaderProvisioning, NoPayloadAndTheResetAfterIt)
{
    ModelPeer empty;
    configureModelPeer(empty, Regions::None, R"("mode":"cp","hsm_rt_buf_addr":537788416)");
    ASSERT_TRUE(empty.loader->setProgData(c29test::bytesImage(0x10001000, 8)));
    empty.start();
    empty.run();
    EXPECT_THAT(empty.commandCodes(), ElementsAre(0x3E, 0x24));
    EXPECT_EQ(empty.reports.back(), expected(3, 0, LoaderEvent::makeErrorOccurred("No payload configured.")));

    ModelPeer reset;
    configureCodeProvisioning(reset);
    ASSERT_TRUE(reset.loader->setParameter("final-stage", "true"));
    reset.start();
    reset.run();
    EXPECT_EQ(reset.commands().back(), Words{0x11});
    EXPECT_EQ(reset.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

// An image of CPU1 with its security configuration on an unsecured device: the configuration goes through
// the HSM once the application is programmed and the bank mode committed.
TEST(XblEmuC29LoaderProvisioning, ApplicationWithItsSecurityConfiguration)
{
    ModelPeer peer;
    configureModelPeer(peer, Regions::Cpu1, "");
    auto image = c29test::bytesImage(0x10001000, 64);
    // These 100 bytes become a 2048-byte chunk, which is the length in the last command below. No
    // certificate goes with it, so sub-code 6 does not appear.
    ASSERT_TRUE(image->addSegment(c29test::kCpu1Seccfg, std::vector<std::uint8_t>(100, 0x3C)));
    ASSERT_TRUE(peer.loader->setProgData(image)) << peer.loader->getMessage();
    peer.start();
    peer.run();
    // The order matters: the configuration comes after the other three 0x3D commands, and so after
    // the bank mode is committed.
    EXPECT_THAT(chunkCommands(peer), ElementsAre(Words{0x3D, 1}, Words{0x3D, 2, 2}, Words{0x3D, 3},
                                                 Words{0x3D, 9, 0x200E, 0, 2048}));
    EXPECT_EQ(peer.model->received().back().bytes, peer.loader->payload().chunks.at(0));
    EXPECT_EQ(peer.reports.back(), expected(0, 1.0, LoaderEvent::makeApplicationLaunched()));
}

} // namespace emuc29_provisioning_test
