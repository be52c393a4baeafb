// Whole jobs against the scripted device: every PDU of a run, the wake-up pings, the settings that shape
// the PDUs, and the flash steps.
#include "loaders/loader/modbus_loader/ModbusDevicePeer.h"

#include <gmock/gmock.h>

using namespace modbustest;
using xbltest::expected;
using xbltest::operator==;
using xbltest::operator<<;
using testing::ElementsAre;

namespace {

Bytes text(const std::string& json)
{
    return Bytes(json.begin(), json.end());
}

// Builds the expected program request: the third byte is the length, 5 for the code and the four
// address bytes plus the data, so 32 data bytes give 37. The address follows with its high byte
// first. The length has a single byte here, which limits `bytes` to 250.
Bytes programPdu(std::uint32_t address, const ProgData& data, unsigned bytes)
{
    Bytes pdu{0x64, 0, static_cast<unsigned char>(5 + bytes), 0x23, static_cast<unsigned char>(address >> 24),
              static_cast<unsigned char>(address >> 16), static_cast<unsigned char>(address >> 8),
              static_cast<unsigned char>(address)};
    // Each address holds one 16-bit word, so 32 bytes cover 16 addresses. Each word is sent with
    // its high byte first.
    for (unsigned i = 0; i < bytes / 2; ++i)
    {
        const auto value = static_cast<std::uint16_t>(data.getVal(address + i));
        pdu.push_back(static_cast<unsigned char>(value >> 8));
        pdu.push_back(static_cast<unsigned char>(value));
    }
    return pdu;
}

// Compares every unit sent and every report of one undisturbed job. A change in the order, the
// address or the bytes of any message shows up here.
TEST(ModbusLoaderRun, FullJobPduForPdu)
{
    DevicePeer peer;
    configure(*peer.loader, kQuickSettings, defaultAccess() + R"(,"sector_mask":[[true,false,true]])");
    peer.start();
    peer.run();

    const auto data = xbltest::image(48);
    // Worked out from the challenge the peer gave, so it can only be done after the run. The key
    // message is the code 0x03 and these eight bytes, hence the length 9.
    const Bytes response = xbltest::xteaResponse(peer.challenge);
    Bytes key{0x64, 0x00, 0x09, 0x03};
    key.insert(key.end(), response.begin(), response.end());

    // Parameter messages go to address 15 and hold JSON text in place of a PDU. The last member of
    // Sent is left empty since it is not compared below.
    std::vector<Sent> want{
        {PacketDataUnit::ChangeParameterRequest, 15, text(R"({"param":"function_code", "value":100})"), {}},
        {PacketDataUnit::ChangeParameterRequest, 15, text(R"({"param":"rtu_break_timeout_ms", "value":10})"), {}},
        {PacketDataUnit::ChangeParameterRequest, 15, text(R"({"param":"baudrate", "value":115200})"), {}},
    };
    // Ten broadcast wake-ups that differ only in their last byte, the counter from 0 to 9. The
    // byte before it is the node being woken, here 1.
    for (unsigned char counter = 0; counter < 10; ++counter)
        want.push_back({PacketDataUnit::Request, 0, {0x64, 0x00, 0x03, 0x3E, 0x01, counter}, {}});
    // Address 1 is the device itself; only the launch at the end passes 0 for a broadcast.
    auto request = [&](Bytes pdu, unsigned ta = 1) { want.push_back({PacketDataUnit::Request, ta, pdu, {}}); };
    request({0x64, 0x00, 0x01, 0x3E});
    request({0x64, 0x00, 0x01, 0x02});
    request(key);
    request({0x64, 0x00, 0x01, 0x04});
    request({0x64, 0x00, 0x01, 0x20});
    // One request for each selected sector, as a bit mask with the lowest word first: sector 0 is
    // 0x0001 and sector 2 is 0x0004. Sector 1 is false in the mask and gets no request.
    request({0x64, 0x00, 0x05, 0x21, 0x00, 0x01, 0x00, 0x00});
    request({0x64, 0x00, 0x05, 0x21, 0x00, 0x04, 0x00, 0x00});
    // The 48 words from 0x80000 on go out in blocks of 16 addresses, at 0x80000, 0x80010 and
    // 0x80020.
    for (std::uint32_t address = 0x80000; address < 0x80030; address += 16)
        request(programPdu(address, *data, 32));
    // Code 0x11 serves two steps: 2 asks for the verify result and 1 starts the application. The
    // start is broadcast and waits for no reply.
    request({0x64, 0x00, 0x03, 0x11, 0x00, 0x02});
    request({0x64, 0x00, 0x03, 0x11, 0x00, 0x01}, 0);

    // Stops here on a difference in number, because the loop below indexes both lists by the same
    // i.
    ASSERT_EQ(peer.sent.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(peer.sent[i].type, want[i].type);
        EXPECT_EQ(peer.sent[i].ta, want[i].ta);
        EXPECT_EQ(peer.sent[i].pdu, want[i].pdu);
    }

    // A block is reported with the progress from before it was counted, so three blocks give 0,
    // 1/3 and 2/3. Nothing raises the figure afterwards, and even the final report in state 0
    // still has 2/3.
    EXPECT_THAT(peer.reports,
                ElementsAre(expected(1, 0, LoaderEvent::makeConnectionEstablished()),
                            expected(1, 0, LoaderEvent::makeAccessAuthorized()),
                            expected(1, 0, LoaderEvent::makeTargetIdentified("0x1234", "3")),
                            expected(1, 0, LoaderEvent::makeFlashApiIdentified("1.2")),
                            expected(1, 0, LoaderEvent::makeSomeFlashErased({"S0"})),
                            expected(1, 0, LoaderEvent::makeSomeFlashErased({"S2"})),
                            expected(1, 0, LoaderEvent::makeFlashEraseCompleted()),
                            expected(1, 0.0, LoaderEvent::makeSomeMemoryProgrammed(0x80000, 32)),
                            expected(1, 1.0 / 3, LoaderEvent::makeSomeMemoryProgrammed(0x80010, 32)),
                            expected(1, 2.0 / 3, LoaderEvent::makeSomeMemoryProgrammed(0x80020, 32)),
                            expected(1, 2.0 / 3, LoaderEvent::makeMemoryProgrammingCompleted()),
                            expected(1, 2.0 / 3, LoaderEvent::makeImageVerified()),
                            expected(0, 2.0 / 3, LoaderEvent::makeApplicationLaunched())));
    // Neither the key message nor the response reaches the loader's own log.
    std::string responseText;
    // The response is searched for as decimal byte values, each followed by a comma.
    for (const auto byte : response)
        responseText += std::to_string(byte) + ",";
    for (const auto& line : peer.logLines)
    {
        EXPECT_EQ(line.find("0x3;"), std::string::npos) << line;
        EXPECT_EQ(line.find(responseText), std::string::npos) << line;
    }
}

TEST(ModbusLoaderRun, WakeUpPingsAreSpacedAndThePingFollowsTheTenth)
{
    DevicePeer peer;
    configure(*peer.loader, R"("baudrate":[9600],"ping_spacing_ms":30)", defaultAccess());
    peer.start();
    peer.run();
    ASSERT_EQ(peer.last().state, 0);

    // These point into peer.sent, which lets the index of the tenth be found below by subtraction.
    // They stay valid because the run is over and the list no longer grows.
    const auto wakeUps = peer.wakeUps();
    ASSERT_EQ(wakeUps.size(), 10u);
    // Only the shortest gap is checked. A busy machine may stretch the gaps, so an upper limit
    // would make the test unreliable.
    for (std::size_t i = 1; i < wakeUps.size(); ++i)
        EXPECT_GE(wakeUps[i]->at - wakeUps[i - 1]->at, std::chrono::milliseconds(30)) << i;
    // The ping is the unit right after the tenth wake-up.
    const std::size_t tenth = static_cast<std::size_t>(wakeUps.back() - peer.sent.data());
    EXPECT_EQ(peer.sent.at(tenth + 1).pdu, (Bytes{0x64, 0x00, 0x01, 0x3E}));
    EXPECT_EQ(peer.sent.at(tenth + 1).ta, 1u);
}

TEST(ModbusLoaderRun, SettingsShapeThePdus)
{
    DevicePeer peer;
    // The function code is cut to its low byte: 321 is 256 + 65, so 65 or 0x41 is expected both in
    // the parameter message and at the start of each PDU. The node 4 is sent as 5.
    configure(*peer.loader,
              R"("loadnode":4,"baudrate":[19200],"ping_spacing_ms":1,"custom_function_code":321)",
              defaultAccess());
    peer.start();
    peer.run();
    ASSERT_EQ(peer.last().state, 0) << peer.last();

    EXPECT_EQ(peer.sent.at(0).text(), R"({"param":"function_code", "value":65})");
    EXPECT_EQ(peer.sent.at(2).text(), R"({"param":"baudrate", "value":19200})");
    // The first unit after the three parameter messages is wake-up number 0, with 0x05 for the
    // node.
    EXPECT_EQ(peer.sent.at(3).pdu, (Bytes{0x41, 0x00, 0x03, 0x3E, 0x05, 0x00}));
    EXPECT_EQ(peer.sent.at(3).ta, 0u);
    for (const auto& unit : peer.sent)
    {
        if (unit.isParameter())
            continue;
        EXPECT_EQ(unit.pdu.at(0), 0x41);
        // Requests go to "loadnode" + 1; only the wake-ups and the start of the application are broadcast.
        const bool broadcast = unit.pdu.at(3) == 0x3E ? unit.pdu.size() == 6 : unit.pdu.at(3) == 0x11 && unit.pdu.at(5) == 1;
        // A 0x3E PDU of six bytes is a wake-up and a shorter one is the ping. For 0x11 the last
        // byte decides: 1 is the launch, which is broadcast, and 2 the verify, which goes to the
        // device.
        EXPECT_EQ(unit.ta, broadcast ? 0u : 5u);
    }
    EXPECT_EQ(peer.sent.back().pdu, (Bytes{0x41, 0x00, 0x03, 0x11, 0x00, 0x01}));
}

TEST(ModbusLoaderRun, PingAttemptsFollowTheSpacing)
{
    DevicePeer peer;
    configure(*peer.loader, R"("baudrate":[9600],"ping_spacing_ms":300)", defaultAccess());
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // Leaves each addressed ping unanswered. The wake-ups have address 0 and are not touched.
        if (unit.ta == 1 && unit.words() == Words{0x3E})
            return Answer{};
        return std::nullopt;
    };
    peer.start();
    peer.run();

    // The job gives up after 33 pings. With no wait above the spacing of 300, that makes at most
    // 9900 of waiting in all.
    EXPECT_EQ(peer.commands().size(), 33u);
    EXPECT_EQ(peer.last(), expected(3, 0, LoaderEvent::makeLinkError("No response to ping.")));
    for (const auto wait : peer.packets->indicationWaits())
        EXPECT_LE(wait, 300u);
}

TEST(ModbusLoaderRun, NumericBaudRateLeavesTheListEmpty)
{
    DevicePeer peer;
    // A bare number is a member of another kind: it is ignored without an error, so configure()
    // succeeds and the fault shows only when the job starts.
    configure(*peer.loader, R"("baudrate":115200,"ping_spacing_ms":1)", defaultAccess());
    peer.start();
    peer.run();
    // The function-code and break messages went; the baud-rate message has no rate to carry.
    EXPECT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(peer.last(), expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to set baudrate.")));
}

// A baud-rate list refused half-way leaves the kept list as it was: neither its first entries nor any rate
// of a later list come before the rates that were taken.
TEST(ModbusLoaderRun, RefusedBaudRateListLeavesTheListAsItWas)
{
    {
        SCOPED_TRACE("refused alone");
        DevicePeer peer;
        EXPECT_FALSE(peer.loader->setParameter("settings", R"({"settings":{"baudrate":[9600,"x"]}})"));
        EXPECT_EQ(peer.loader->getMessage(), "JSON parse error.");
        // Gives no baud rate at all, so a rate could only come from the refused call above. If
        // 9600 had been kept, a third message would be sent.
        configure(*peer.loader, R"("ping_spacing_ms":1)", defaultAccess());
        peer.start();
        peer.run();
        EXPECT_EQ(peer.sent.size(), 2u);
        EXPECT_EQ(peer.last(), expected(3, 0, LoaderEvent::makeErrorOccurred("Unable to set baudrate.")));
    }
    {
        SCOPED_TRACE("refused, then a list that is taken");
        DevicePeer peer;
        EXPECT_FALSE(peer.loader->setParameter("settings", R"({"settings":{"baudrate":[9600,"x"]}})"));
        configure(*peer.loader, R"("baudrate":[19200],"ping_spacing_ms":1)", defaultAccess());
        peer.start();
        peer.run();
        ASSERT_GE(peer.sent.size(), 3u);
        // The third unit carries the first rate of the list. A 9600 left over from the refused
        // list would be seen here instead of 19200.
        EXPECT_EQ(peer.sent[2].text(), R"({"param":"baudrate", "value":19200})");
        EXPECT_EQ(peer.finalReports(), 1);
        EXPECT_EQ(peer.last().state, 0) << peer.last().data;
    }
}

TEST(ModbusLoaderRun, TransmitErrorOfAWakeUpIsReportedAndTheJobGoesOn)
{
    DevicePeer peer;
    configure(*peer.loader, kQuickSettings, defaultAccess());
    peer.script = [](const Sent& unit, std::size_t) -> std::optional<Answer> {
        // Refuses the fourth wake-up, as the counter in byte 5 starts at 0. A refusal is milder
        // than a send that fails outright, which ends the job at this same step.
        if (unit.ta == 0 && unit.pdu.size() == 6 && unit.pdu[5] == 3)
            return Answer::refusal();
        return std::nullopt;
    };
    peer.start();
    peer.run();
    ASSERT_GE(peer.reports.size(), 2u);
    EXPECT_EQ(peer.reports.front(), expected(1, 0, LoaderEvent::makeInfo("Transmit error.")));
    // The refused wake-up is counted and not sent again: ten go out in all, as in a clean run.
    EXPECT_EQ(peer.wakeUps().size(), 10u);
    EXPECT_EQ(peer.last().state, 0);
}

TEST(ModbusLoaderRun, RunModeOneWakesUntilCancelled)
{
    DevicePeer peer;
    configure(*peer.loader, kQuickSettings, defaultAccess());
    ASSERT_TRUE(peer.loader->setParameter("runmode", "1"));
    peer.start();
    // This job has no end of its own, so the run needs a condition to stop at. 300 is enough to
    // see the one-byte counter pass 255 and begin again.
    peer.run([&] { return peer.wakeUps().size() >= 300; });
    const auto wakeUps = peer.wakeUps();
    ASSERT_GE(wakeUps.size(), 300u);
    // The counter wraps after 255.
    EXPECT_EQ(wakeUps[255]->pdu[5], 255);
    EXPECT_EQ(wakeUps[256]->pdu[5], 0);
    // In this mode the loader never goes on to the ping or to any later command.
    EXPECT_TRUE(peer.commands().empty());
    peer.loader->cancel();
    peer.runDry();
    // Cancelling is silent: neither the 300 wake-ups nor the end of the job may leave a report.
    EXPECT_TRUE(peer.reports.empty());
}

TEST(ModbusLoaderRun, EraseRequestsCarryOneSectorEach)
{
    // Writes the mask up to the highest sector given and puts false in the gaps: {0, 2} becomes
    // [[true,false,true]].
    const auto mask = [](std::initializer_list<unsigned> sectors) {
        std::string text = R"(,"sector_mask":[[)";
        unsigned top = 0;
        for (const auto s : sectors)
            top = std::max(top, s);
        for (unsigned i = 0; i <= top; ++i)
            text += std::string(i ? "," : "") + (std::find(sectors.begin(), sectors.end(), i) != sectors.end() ? "true" : "false");
        return text + "]]";
    };
    // A sector is bit s % 16 of mask word s / 16. Sector 40 is bit 8 of word 2, so 0x0100 comes
    // third; 50 is bit 2 of word 3, 0x0004; 63 is bit 15 of word 3, 0x8000. A request has at least
    // two mask words and grows only as far as its sector needs. Sectors reported as "?" are still
    // erased. The last row has no mask and so no erase.
    const struct
    {
        std::string global;
        std::vector<Words> erases;
        std::vector<std::string> tags;
    } cases[] = {
        {mask({40}), {{0x21, 0, 0, 0x0100}}, {"?"}},
        {mask({50}), {{0x21, 0, 0, 0, 0x0004}}, {"?"}},
        {mask({0, 2}), {{0x21, 1, 0}, {0x21, 4, 0}}, {"S0", "S2"}},
        {mask({63}), {{0x21, 0, 0, 0, 0x8000}}, {"?"}},
        {"", {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.global);
        DevicePeer peer;
        configure(*peer.loader, kQuickSettings, defaultAccess() + c.global);
        peer.start();
        peer.run();
        ASSERT_EQ(peer.last().state, 0) << peer.last();
        std::vector<Words> erases;
        for (const auto& words : peer.commands())
            if (words.at(0) == 0x21)
                erases.push_back(words);
        EXPECT_EQ(erases, c.erases);
        std::vector<std::string> tags;
        std::size_t flashApi = 0;
        for (std::size_t i = 0; i < peer.reports.size(); ++i)
        {
            if (peer.reports[i].type == LoaderEvent::SomeFlashErased)
                tags.push_back(peer.reports[i].data);
            if (peer.reports[i].type == LoaderEvent::FlashApiIdentified)
                flashApi = i;
        }
        std::vector<std::string> want;
        // The expected text is made by the event's own factory, so the test does not depend on how
        // a tag is written into the data.
        for (const auto& tag : c.tags)
            want.push_back(LoaderEvent::makeSomeFlashErased({tag})->data);
        EXPECT_EQ(tags, want);
        // The completion comes straight after the erase reports. With no sectors selected it
        // follows the flash API report directly.
        EXPECT_EQ(peer.reports.at(flashApi + 1 + c.tags.size()).type, LoaderEvent::FlashEraseCompleted);
    }
}

TEST(ModbusLoaderRun, OddLengthBlocksAreRefused)
{
    ModbusLoader loader;
    auto bytes = boost::make_shared<ProgData>(false, 1);
    // Three bytes cannot be split into 16-bit words, so the block is refused when it is set,
    // before any job starts.
    ASSERT_TRUE(bytes->addSegment(0x1000, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(loader.setProgData(bytes));
    EXPECT_EQ(loader.getMessage(), "Odd number of bytes not supported.");
    EXPECT_FALSE(loader.setProgData(nullptr));
    EXPECT_EQ(loader.getMessage(), "Unable to process binary data");
    // The same loader takes a good image after two refusals. Three words are an odd count but six
    // bytes, so the check is on bytes and not on words.
    EXPECT_TRUE(loader.setProgData(xbltest::image(3)));
}

} // namespace
