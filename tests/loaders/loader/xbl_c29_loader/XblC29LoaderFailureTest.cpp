/*
 * Drives whole loader runs against a scripted kernel peer and checks the report that ends each
 * one. A run configures the loader, usually gives it an image, installs a script that replaces
 * chosen kernel answers, then calls start and run. Where a script returns nullopt the peer's
 * default answer applies, so a run proceeds normally up to the step under test. A table covers
 * single wrong or missing replies, separate tests cover ping timing and code provisioning, and a
 * randomized test checks that a run still ends with one final report.
 */
#include "XblC29KernelPeer.h"

#include <gmock/gmock.h>

#include <random>

using namespace c29test;

namespace {

// The attempt count is the 10000 ms window divided by the spacing and rounded down: 10000 / 300
// gives 33.
const std::string kPing300 =
    "No response to ping. The flasher was downloaded but did not answer within 10000 ms (33 attempts, 300 ms apart), "
    "so the device booted and accepted the download but the flasher did not start or could not reply.";
// Rows that leave out ping_spacing_ms expect this text, so 250 ms is the default spacing: 10000 /
// 250 = 40.
const std::string kPing250 =
    "No response to ping. The flasher was downloaded but did not answer within 10000 ms (40 attempts, 250 ms apart), "
    "so the device booted and accepted the download but the flasher did not start or could not reply.";
// Follows the ping text when a kernel for a secured device stays silent. The leading space joins
// the two sentences, and %1% is filled in by withRevision.
const std::string kSecuredKernel =
    " A secured device refuses a kernel signed with a keyset other than the one it was provisioned with, or one %1% "
    "is below the device's SBL minimum. If neither applies, check the cable and the port, and load again.";

// Puts the revision wording in place of the first %1%. The text must contain that marker: without
// it find returns npos and replace throws std::out_of_range.
std::string withRevision(const std::string& text, const std::string& revision)
{
    std::string out = text;
    out.replace(out.find("%1%"), 3, revision);
    return out;
}

// An answer with nothing in it, which leaves the loader waiting until its time-out. It differs
// from std::nullopt, which hands the unit back to the peer's default answer.
const Answer kNoReply{};

// One row of the failure table. Rows are filled by position, so a new field belongs at the end
// with a default, or the existing rows would shift.
struct Case
{
    const char* name;
    // The JSON members for the loader's own settings, without the outer braces; global below has
    // the same form and carries entries such as top_mode and sector_mask.
    std::string settings;
    std::string global;
    std::vector<Peer::Script> scripts; // the first that answers wins
    // The event that must come last. Its type also decides the expected state: 0 for a launched
    // application, 3 otherwise.
    boost::shared_ptr<LoaderEvent> final;
    std::vector<std::string> infos = {}; // Info texts that must have been reported
    // Changes the peer's default data, such as its security state, before the run starts. It suits
    // cases where a whole scripted reply is not needed.
    std::function<void(Peer&)> tune = {};
};

// A complete HSMrt reply. The last three words concern the flash bank mode: code 9 is mode 2, and
// the 1 after it says that the mode was established. The rows below shorten or alter this tail to
// reach the different bank mode errors.
const Words kHsmRtTen{0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100, 9, 1, 0};

// Builds the table anew on each call. The helpers at the top shorten the rows; a row with an empty
// script list runs entirely on the peer's default answers.
std::vector<Case> cases()
{
    const std::string app = R"("baudrate":[115200])";
    const std::string hsmrt = R"("baudrate":[115200],"mode":"hsmrt")";
    const std::string kp = R"("baudrate":[115200],"mode":"kp")";
    // CPU1 among the active domains is what makes the loader check the committed bank mode. The
    // row with the HSM domain alone launches although its reply ends before the bank mode words.
    const std::string cpGlobal = R"("top_mode":"cp","active_domains":["HSM","CPU1"])";
    // Two kinds of failure are told apart: err is for a reply or state the loader rejects, and
    // link is for most cases of silence. Silence on a baud rate change or on HSMrt activation is
    // an err as well, and so is a ping without response when a secured kernel was loaded.
    auto err = [](const std::string& text) { return LoaderEvent::makeErrorOccurred(text); };
    auto link = [](const std::string& text) { return LoaderEvent::makeLinkError(text); };
    auto hsmReply = [](Words words) { return on(0x3D, replyWords(words), 4); };
    // The peer reports HS-FS by default, which code provisioning refuses before HSMrt is
    // activated. Rows that must get as far as the HSMrt reply in cp need this state instead.
    auto hsSe = [](Peer& peer) { peer.securityState = 0xFF; };
    // Builds a chip ID reply whose last two words carry the revision, high word first: revision 2
    // becomes 0, 2. With min_revid 3 this is one too low.
    auto longId = [](std::uint32_t revision) {
        return on(0x04, replyWords({0x44, 0, 0, 0x1234, 0x5678, std::uint16_t(revision >> 16), std::uint16_t(revision)}));
    };
    // The %1% stands for the minimum revision wording, which depends on whether hsmrt_swrv is
    // configured.
    const std::string hsmrtNoResponse =
        "No response to activate HSMrt. Check that the keyset is the one the device was provisioned with, and that "
        "the device's HSM runtime minimum software revision is not above %1%; after a failed load, power-cycle the "
        "device and load again.";
    // Rows follow the order of a run: ping, baud rate, program size, chip ID, chip configuration,
    // bank mode, flash API, erase, program, then the key and HSMrt steps. A script changes one
    // answer and leaves the earlier steps to succeed, so a row shows exactly where the run stops.
    // Error texts end in status or status/detail: {0x61, 5, 7} gives 5/7, while {0x61, 5} gives 5.
    // A few rows end in a launch, because their point is the Info text or that a check is passed
    // over.
    return {
        {"ping exhaustion at 300", R"("baudrate":[115200],"ping_spacing_ms":300)", "", {on(0x3E, kNoReply)},
         link(kPing300)},
        {"ping exhaustion at 250", app, "", {on(0x3E, kNoReply)}, link(kPing250)},
        {"secured kernel ping", R"("baudrate":[115200],"mode":"hsmrt")", R"("top_mode":"cp")", {on(0x3E, kNoReply)},
         err(kPing250 + withRevision(kSecuredKernel, "whose software revision"))},
        {"secured kernel ping with swrv", R"("baudrate":[115200],"mode":"hsmrt","kernel_swrv":7)", R"("top_mode":"cp")",
         {on(0x3E, kNoReply)},
         err(kPing250 + withRevision(kSecuredKernel, "whose software revision (7 in this container, dared-cp --swrv)"))},
        {"invalid ping", app, "", {on(0x3E, replyWords({0x41}))}, err("Invalid ping response.")},
        {"baud change time-out", R"("baudrate":[115200,921600])", "", {on(0x01, kNoReply)},
         err("Baudrate change request failed.")},
        {"baud change invalid", R"("baudrate":[115200,921600])", "", {on(0x01, replyWords({0x41, 1}))},
         err("Invalid request baudrate change response.")},
        {"baud change in hsmrt", R"("baudrate":[115200,921600],"mode":"hsmrt")", "", {}, err("Unsupported mode.")},
        {"long program size time-out", app, "", {on(0x26, kNoReply)},
         link("No response to get long program flash size.")},
        {"revision below min_revid", R"("baudrate":[115200],"min_revid":3)", "", {longId(2)},
         err("The device reports silicon revision ID 2, and the HSM runtime this target uses requires revision ID 3 "
             "or later.")},
        {"revision below min_revid for kp", R"("baudrate":[115200],"mode":"hsmrt","min_revid":3)", R"("top_mode":"kp")",
         {longId(2)},
         err("The device reports silicon revision ID 2, and key provisioning requires revision ID 3 or later because "
             "Torvex cannot program a key-provisioned device of an earlier revision.")},
        {"unsupported chip revision", app, "", {on(0x04, replyWords({0x44, 0, 1, 0, 0, 0, 0}))},
         err("Unsupported chip revision.")},
        {"invalid chip id", app, "", {on(0x04, replyWords({0x44, 0, 0, 0}))}, err("Invalid get chip ID response.")},
        {"chip id time-out", app, "", {on(0x04, kNoReply)}, link("No response to get chip ID.")},
        {"HS-KP in app", app, "", {on(0x3D, replyWords({0x7D, 1, 7, 3}), 1)},
         err("DFU not possible on a secured device."),
         {"Device configuration:\n- Active flash bank mode: not readable in HS-KP\n- Security state: HS-KP\n"}},
        {"unknown bank mode", app, "", {on(0x3D, replyWords({0x7D, 1, 5, 10}), 1)},
         LoaderEvent::makeApplicationLaunched(),
         {"Device configuration:\n- Active flash bank mode: Unknown (0x5)\n- Security state: HS-FS\n"}},
        {"invalid chip config", app, "", {on(0x3D, replyWords({0x7D, 1, 9}), 1)},
         err("Invalid get chip config response.")},
        {"HS-FS in cp", hsmrt, R"("top_mode":"cp")", {}, err(
             "The device reports HS-FS, and code provisioning requires a key-provisioned device: an HS-FS device is "
             "programmed with dared, whose --seccfg option carries the security configuration, and a device key "
             "provisioned since its last power cycle reports HS-FS until the next one.")},
        {"already key provisioned", hsmrt, R"("top_mode":"kp","active_domains":["KEYS"])", {},
         err("Device is already key provisioned."), {}, hsSe},
        {"HS-KP without a SECCFG region", hsmrt, R"("top_mode":"cp")", {on(0x3D, replyWords({0x7D, 1, 9, 3}), 1)},
         err("A device in HS-KP accepts the HSM flash image once its security configuration has taken it to HS-SE: "
             "load a CPU target's security configuration and power-cycle the device first."),
         {"Device configuration:\n- Active flash bank mode: set by the HSM runtime\n- Security state: HS-KP\n"}},
        {"set bank mode invalid", app, "", {on(0x3D, replyWords({0x7D, 2, 0}), 2)},
         err("Invalid set flash bank mode response.")},
        {"commit bank mode failed", app, "", {on(0x3D, replyWords({0x7D, 3, 4}), 3)},
         err("Flash bank mode write failed: 4")},
        {"commit bank mode failed with detail", app, "", {on(0x3D, replyWords({0x7D, 3, 4, 9}), 3)},
         err("Flash bank mode write failed: 4/9")},
        {"flash API invalid", app, "", {on(0x20, replyWords({0x60}))}, err("Invalid get flash API response.")},
        {"erase 5/7", app, R"("sector_mask":[[true]])", {on(0x21, replyWords({0x61, 5, 7}))},
         err("Flash erase error: 5/7")},
        {"erase 5", app, R"("sector_mask":[[true]])", {on(0x21, replyWords({0x61, 5}))}, err("Flash erase error: 5")},
        {"erase time-out", app, R"("sector_mask":[[true]])", {on(0x21, kNoReply)}, link("No response to erase flash.")},
        {"address out of sequence", app, "", {on(0x23, replyWords({0x63, 0x1000, 0x1020, 0}))},
         err("Address out of sequence (got response to 0x10001020 instead of 0x10001000).")},
        {"program error", app, "", {on(0x23, replyWords({0x63, 0x1000, 0x1000, 3}))},
         err("Flash program error at 0x10001000: 3")},
        {"program error with detail", app, "", {on(0x23, replyWords({0x63, 0x1000, 0x1000, 3, 8}))},
         err("Flash program error at 0x10001000: 3/8")},
        {"program time-out", app, "", {on(0x23, kNoReply)}, link("No response to program flash.")},
        {"OTP-KW error code", kp, "", {on(0x3D, replyWords({0x7D, 5, 0, 0x0012, 0x3456}), 5)},
         err("OTP-KW Error encountered: 0x00123456\n- Phase = 0x6\n- Module = 0x45\n- Stage = 0x23\n"
             "- Customer key extension = 0x1")},
        {"OTP-KW status", kp, "", {on(0x3D, replyWords({0x7D, 5, 2, 9}), 5)}, err("OTP-KW operation error: 2/9")},
        {"write keys time-out", kp, "", {on(0x3D, kNoReply, 5)}, link("No response to write keys.")},
        {"HSMrt time-out", hsmrt, "", {on(0x3D, kNoReply, 4)},
         err(withRevision(hsmrtNoResponse, "the revision of this container's HSM runtime"))},
        {"HSMrt time-out with swrv", R"("baudrate":[115200],"mode":"hsmrt","hsmrt_swrv":12)", "",
         {on(0x3D, kNoReply, 4)},
         err(withRevision(hsmrtNoResponse,
                          "12, the revision of this container's HSM runtime (dared-cp --hsmrt-swrv)"))},
        {"HSMrt status", hsmrt, "", {hsmReply({0x7D, 4, 1, 2})}, err("activate HSMrt failed: 1/2")},
        {"HSMrt short", hsmrt, "", {hsmReply({0x7D, 4, 0, 0, 0, 0})}, err("activate HSMrt failed: 0/0")},
        {"HSMrt launched, no bank mode", hsmrt, cpGlobal, {hsmReply({0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100})},
         err("The flasher in this container does not report the flash bank mode; rebuild the container with this "
             "version of Torvex."),
         {xblc29::hsmRuntimeText({0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100})}, hsSe},
        {"HSMrt launched, bank mode not established", hsmrt, cpGlobal,
         {hsmReply({0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100, 9, 0, 3})},
         err("The committed flash bank mode could not be determined because the HSM runtime did not establish it; "
             "power-cycle the device before retrying."),
         {}, hsSe},
        {"HSMrt launched, bank mode mismatch", hsmrt, cpGlobal,
         {hsmReply({0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100, 5, 1, 3})},
         err("Flash bank mode mismatch for code provisioning: the device is in bank mode -1, the target in bank mode "
             "2; power-cycle the device before retrying."),
         {}, hsSe},
        {"HSMrt launched, bank mode matches", hsmrt, cpGlobal, {hsmReply(kHsmRtTen)},
         LoaderEvent::makeApplicationLaunched(), {xblc29::hsmRuntimeText(kHsmRtTen)}, hsSe},
        {"HSMrt launched for the HSM domain only", hsmrt, R"("top_mode":"cp","active_domains":["HSM"])",
         {hsmReply({0x7D, 4, 0, 0x0302, 0x0104, 0x0555, 0x0100})}, LoaderEvent::makeApplicationLaunched(), {}, hsSe},
        {"commit in cp mode", R"("baudrate":[115200],"mode":"cp")", R"("top_mode":"cp")", {on(0x26, replyWords({0x7F, 0x26, 0x11}))},
         err("Unsupported mode.")},
    };
}

// Plays each table row on a fresh peer and compares the last report, the number of final reports
// and the required Info texts.
TEST(XblC29LoaderFailures, EachEndsWithItsOneReport)
{
    for (const auto& c : cases())
    {
        SCOPED_TRACE(c.name);
        Peer peer;
        // The settings must be in place before setProgData, which cuts and places the image
        // according to the mode.
        configure(*peer.loader, Regions::None, c.settings, c.global);
        // With the peer's 32-byte blocks the 64 bytes make two, at 0x10001000 and 0x10001020. The
        // out-of-sequence row answers the first block with the address of the second.
        ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 64))) << peer.loader->getMessage();
        // Runs before start, so the first answer already uses the changed data.
        if (c.tune)
            c.tune(peer);
        // The lambda below takes its own copy, so the peer's script does not depend on the table
        // row.
        const auto scripts = c.scripts;
        peer.script = [scripts](const Sent& unit, std::size_t index) -> std::optional<Answer> {
            // Order matters when two scripts match the same unit: the earlier one decides. An
            // empty Answer counts as an answer here, since the optional that holds it is set.
            for (const auto& script : scripts)
                if (auto answer = script(unit, index))
                    return answer;
            // Nothing matched, so the peer replies as an accepting kernel would.
            return std::nullopt;
        };
        peer.start();
        peer.run();
        // Must stop the test at this point, because back() on an empty vector is undefined.
        ASSERT_FALSE(peer.reports.empty());
        const Report& last = peer.reports.back();
        EXPECT_EQ(last.type, c.final->type);
        EXPECT_EQ(last.data, c.final->data);
        // Checked apart from the event, as a report carries both and they must agree on how the
        // run ended.
        EXPECT_EQ(last.state, c.final->type == LoaderEvent::ApplicationLaunched ? 0 : 3);
        // Looking at the last report alone would miss a run that reported its end twice.
        EXPECT_EQ(peer.finalReports(), 1);
        // The Info text may stand anywhere among the reports; just its data is compared, not the
        // state that goes with it.
        for (const auto& text : c.infos)
            EXPECT_THAT(peer.reports, testing::Contains(testing::Field(&Report::data, LoaderEvent::makeInfo(text)->data)));
    }
}

// Silence on ping keeps the run in its first step, so the number of commands the peer saw is the
// number of pings.
TEST(XblC29LoaderFailures, PingsAsOftenAsTheWindowAllows)
{
    // The third pair has a spacing longer than the 10000 ms window. The division would give 0, yet
    // one ping must still go out.
    for (const auto& [spacing, attempts] : {std::pair{300, 33}, std::pair{250, 40}, std::pair{20000, 1}})
    {
        Peer peer;
        configure(*peer.loader, Regions::None,
                  R"("baudrate":[115200],"ping_spacing_ms":)" + std::to_string(spacing));
        // The script is installed without an image, as the run ends before flash data is needed.
        peer.script = on(0x3E, kNoReply);
        peer.start();
        peer.run();
        EXPECT_EQ(peer.commands().size(), static_cast<std::size_t>(attempts));
        // A single wait may be shorter than the spacing but not longer, otherwise the pings would
        // drift apart and fewer would fit the window.
        for (const auto wait : peer.packets->indicationWaits())
            EXPECT_LE(wait, static_cast<unsigned>(spacing));
        EXPECT_EQ(peer.finalReports(), 1);
    }
}

// Status 1 with detail 65535 to sub-code 6 gets a long explanation; the second half checks that
// neighbouring replies do not.
TEST(XblC29LoaderFailures, CertificateOneSlash65535HasItsOwnText)
{
    Peer peer;
    // The HSM list holds pairs of address and length: 16 bytes at 0x10001000 and 16 bytes at
    // 0x10002000.
    configure(*peer.loader, Regions::None,
              R"("baudrate":[115200],"mode":"cp","certified_blocks":{"HSM":[268439552,16,268443648,16]})",
              R"("top_mode":"cp")");
    // 0x1010 bytes from 0x10001000 end at 0x10002010, just far enough to fill the second pair.
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 0x1010)));
    peer.script = on(0x3D, replyWords({0x7D, 6, 1, 65535}), 6);
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(),
              expected(3, 0,
                       LoaderEvent::makeErrorOccurred(
                           "Certificate processing failed: 1/65535. The certificate authenticated, but the HSM did not "
                           "erase the CPU's flash for this image. An HS-SE device in SSU Mode 3 refuses every "
                           "application image over UART this way. If the device is in SSU Mode 3, load the image over "
                           "JTAG, or first return the device to SSU Mode 1 with a security-configuration-only "
                           "container over UART; that container takes effect when the HSM (CPU-HSM / LINK2) is the "
                           "seccfg update owner.")));

    // Other statuses keep the plain texts.
    for (const auto& [reply, text] :
         {std::pair{Words{0x7D, 6, 1, 3}, "Certificate processing failed: 1/3"},
          std::pair{Words{0x7D, 6, 2}, "Certificate processing failed: 2"},
          std::pair{Words{0x7D, 7, 0}, "Invalid certificate processing response."}})
    {
        // Each reply needs a new peer, because a run ends with its error. The first reply has
        // status and detail, the second has no detail and so no slash, and the third answers with
        // sub-code 7 to a request of sub-code 6 and is rejected as invalid.
        Peer other;
        configure(*other.loader, Regions::None,
                  R"("baudrate":[115200],"mode":"cp","certified_blocks":{"HSM":[268439552,16,268443648,16]})",
                  R"("top_mode":"cp")");
        ASSERT_TRUE(other.loader->setProgData(bytesImage(0x10001000, 0x1010)));
        other.script = on(0x3D, replyWords(reply), 6);
        other.start();
        other.run();
        EXPECT_EQ(other.reports.back(), expected(3, 0, LoaderEvent::makeErrorOccurred(text)));
    }
}

// Covers the four commands of code provisioning in the order of a run, each with silence and with
// a transport error. Both must give the same link error text.
TEST(XblC29LoaderFailures, ChunkCommandsTreatEveryErrorAsALinkFailure)
{
    // The value -1 marks the segment load, which is command 0x23 and has no sub-code; the others
    // are sub-codes of 0x3D.
    const std::pair<int, const char*> commands[] = {
        {-1, "No response to chunk segment load."},
        {6, "No response to certificate processing."},
        {7, "No response to data programming."},
        {8, "No response to verification."},
    };
    for (const auto& [subCode, text] : commands)
    {
        // A reset connection must not surface with its own text: the report names the step, not
        // the transport error.
        for (const auto& answer : {kNoReply, Answer::putFails(boost::asio::error::connection_reset)})
        {
            SCOPED_TRACE(text);
            Peer peer;
            configure(*peer.loader, Regions::None,
                      R"("baudrate":[115200],"mode":"cp","certified_blocks":{"HSM":[268439552,16,268443648,16]})",
                      R"("top_mode":"cp")");
            ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 0x1010)));
            // Later steps are reached because the script matches one command and the peer confirms
            // those before it.
            peer.script = subCode < 0 ? on(0x23, answer) : on(0x3D, answer, subCode);
            peer.start();
            peer.run();
            // The middle value shows how far the run had come: still 0 while segments are loaded
            // and the certificate is processed, 0.5 when data programming fails, and 1.0 at
            // verification.
            EXPECT_EQ(peer.reports.back(), expected(3, subCode == 8 ? 1.0 : subCode == 7 ? 0.5 : 0,
                                                    LoaderEvent::makeLinkError(text)));
        }
    }
}

// An image without certified_blocks is accepted by setProgData, and the missing payload is
// reported once the run gets to it.
TEST(XblC29LoaderFailures, NoPayloadForCodeProvisioning)
{
    Peer peer;
    configure(*peer.loader, Regions::None, R"("baudrate":[115200],"mode":"cp")", R"("top_mode":"cp")");
    ASSERT_TRUE(peer.loader->setProgData(bytesImage(0x10001000, 16)));
    peer.start();
    peer.run();
    EXPECT_EQ(peer.reports.back(), expected(3, 0, LoaderEvent::makeErrorOccurred("No payload configured.")));
}

// Feeds the loader arbitrary mixtures of good, wrong, late and broken answers. No particular text
// is expected, just that each of the 300 runs stops and says so once.
TEST(XblC29LoaderFailures, RandomRepliesEndEachRunWithOneReport)
{
    // A fixed seed makes a failure repeatable. The generator is shared by the rounds, so a failing
    // round has to be reached by playing those before it.
    std::mt19937 random(53);
    const char* const modes[] = {"app", "hsmrt", "kp", "cp"};
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE(round);
        Peer peer;
        // The loader's mode and top_mode are drawn separately, so combinations that do not fit
        // each other occur too. The higher second baud rate adds the baud rate change to the steps
        // that can go wrong.
        configure(*peer.loader, Regions::Cpu1Cpu2,
                  std::string(R"("baudrate":[115200,921600],"mode":")") + modes[random() % 4] +
                      R"(","certified_blocks":{"HSM":[268439552,40,268439600,100]})",
                  std::string(R"("sector_mask":[[true,false,true]],"top_mode":")") + modes[random() % 4] +
                      R"(","active_domains":["CPU1_SECCFG","CPU2_SECCFG"])");
        ASSERT_TRUE(peer.loader->setParameter("final-stage", random() % 2 ? "1" : "0"));
        // 200 bytes cover both certified pairs: 40 bytes at the start, and 100 bytes from offset
        // 48 up to 148.
        auto image = bytesImage(0x10001000, 200);
        // Half of the images also fill the CPU1 region but not the CPU2 one, a combination that
        // app mode refuses.
        if (random() % 2)
            image->addSegment(static_cast<int>(kCpu1Seccfg), std::vector<std::uint8_t>(0x800, 0xA5));
        // The result is left unchecked on purpose: a run after a refused image must end with one
        // report as well.
        peer.loader->setProgData(image);
        // The generator is captured by reference, so the answers continue the same sequence
        // instead of repeating a copy.
        peer.script = [&random](const Sent& unit, std::size_t) -> std::optional<Answer> {
            // Parameter units are refused about once in twenty times; more often, few runs would
            // get past the first exchanges.
            if (unit.isParameter())
                return random() % 20 == 0 ? std::optional<Answer>(Answer::refusal()) : std::nullopt;
            const int pick = static_cast<int>(random() % 10);
            // Half of the commands get the normal answer, which lets runs reach the later steps.
            if (pick < 5)
                return std::nullopt;
            // One command in ten fails in the transport, either as a time-out or as a lost
            // connection, which the loader may handle differently.
            if (pick == 5)
                return Answer::putFails(random() % 2 ? boost::asio::error::timed_out
                                                     : boost::asio::error::connection_reset);
            if (pick == 6)
                return Answer::refusal();
            Answer answer;
            if (pick == 7)
            {
                // Units that are no reply, more than the deadline has waits for.
                for (int i = 0; i < 30; ++i)
                    answer.replies.push_back(
                        xbltest::wordBytes({static_cast<std::uint16_t>(random() % 0x41), std::uint16_t(i)}));
                // The first words are at most 0x40, while the lowest reply code is 0x41, for
                // command 0x01. The loader has to pass over these units and still give up in time.
                return answer;
            }
            // The remaining picks, 8 and 9, build one or two replies that resemble real ones.
            const Words request = unit.words();
            for (int count = 1 + static_cast<int>(random() % 2); count > 0; --count)
            {
                Words words;
                // A reply code is the command plus 0x40, so the first entry is the matching one:
                // 0x21 gives 0x61. The others are 0x7D, 0x7F and any 16-bit value.
                const std::uint16_t codes[] = {static_cast<std::uint16_t>(request.at(0) + 0x40), 0x7D, 0x7F,
                                               static_cast<std::uint16_t>(random())};
                // Zero to ten words, where ten is the length of a complete HSMrt reply. Short
                // lengths test that missing words are noticed before they are read.
                const std::size_t length = random() % 11;
                if (length > 0)
                    words.push_back(codes[random() % 4]);
                // Repeating the request's second word lets some replies pass the check of the
                // sub-code or address, so that the words after it are looked at too.
                if (length > 1)
                    words.push_back(request.size() > 1 && random() % 2 ? request[1]
                                                                       : static_cast<std::uint16_t>(random() % 0x40));
                // Two out of three words are small, from 0 to 15, as status values and codes are;
                // the rest take the full 16 bits.
                while (words.size() < length)
                    words.push_back(static_cast<std::uint16_t>(random() % 3 ? random() % 16 : random()));
                Bytes bytes = xbltest::wordBytes(words);
                // Cuts a word in half, so the loader also meets a unit that is not a whole number
                // of words.
                if (random() % 8 == 0 && !bytes.empty())
                    bytes.pop_back(); // an odd length
                answer.replies.push_back(bytes);
            }
            return answer;
        };
        peer.start();
        peer.run();
        EXPECT_EQ(peer.finalReports(), 1);
        ASSERT_FALSE(peer.reports.empty());
        // With no final report the last state could still be Running, which would mean the run was
        // abandoned midway.
        EXPECT_NE(peer.reports.back().state, Loader::Running);
    }
}

} // namespace
