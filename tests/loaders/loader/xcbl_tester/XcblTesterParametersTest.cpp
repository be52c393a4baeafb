// The simulator's parameters and the configuration of its CAN packet adapter.
#include "loaders/loader/xcbl_tester/XcblTesterRig.h"

#include <boost/asio/error.hpp>
#include <gmock/gmock.h>

using namespace xcbltester;

namespace {

// Checks which parameters and images the simulator accepts, and which requests it sends its packet
// adapter before it serves. The parameter tests need no adapter: they call the setters of a bare
// XcblTester and compare the return value and the message. The configuration tests drive a
// TesterRig, whose scripted adapter holds a request until the test confirms it, so a run can be
// stopped at a chosen step. Parameters go in before the start, and a run that ends during
// configuration leaves one entry in the rig's reports.
struct ParameterCase
{
    const char* label;
    const char* name;
    std::string value;
    bool accepted;
    std::string message;
};

TEST(XcblTesterParameters, AcceptsAndRefusesAsTheLoaderDoes)
{
    // The rows fix how deep the checks go. A "chip" or "settings" of the wrong kind, or an
    // identifier without its flag, is a parse error, while a plain number for "global", "baudrate"
    // or "txid" is accepted. An unknown parameter name is accepted too, even with text that is not
    // JSON.
    const ParameterCase cases[] = {
        {"global", "global", R"({"global":{}})", true, ""},
        {"global of another kind", "global", R"({"global":3})", true, ""},
        {"global not json", "global", "{", false, "JSON parse error."},
        {"global not an object", "global", "[1]", false, "JSON parse error."},
        {"global missing", "global", R"({"other":{}})", false, "Global expected."},
        {"access no object", "global", R"({"global":{"target_access":"DefaultTargetAccess"}})", false,
         "Expecting object for target access."},
        {"unknown module", "global", R"({"global":{"target_access":{"module":"NoSuchAccess","params":{}}}})", false,
         "Unable to load the target access module."},
        {"access", "global", "{\"global\":{" + accessJson("DefaultTargetAccess") + "}}", true, ""},
        {"chip", "chip", R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2}}})", true, ""},
        {"chip missing", "chip", R"({"x":{}})", false, "No chip object."},
        {"chip of another kind", "chip", R"({"chip":[]})", false, "JSON parse error."},
        {"chip not json", "chip", "nope", false, "JSON parse error."},
        {"settings", "settings", R"({"settings":{"baudrate":[250000],"rxid":{"id":1,"isext":false}}})", true, ""},
        {"settings missing", "settings", R"({"x":{}})", false, "Settings expected."},
        {"settings not an object", "settings", R"({"settings":"fast"})", false, "JSON parse error."},
        {"settings not json", "settings", "{\"settings\":", false, "JSON parse error."},
        {"rate not an integer", "settings", R"({"settings":{"baudrate":[1.5]}})", false, "JSON parse error."},
        {"rate negative", "settings", R"({"settings":{"baudrate":[-1]}})", false, "JSON parse error."},
        {"rates of another kind", "settings", R"({"settings":{"baudrate":500000}})", true, ""},
        {"rxid without flag", "settings", R"({"settings":{"rxid":{"id":1}}})", false, "JSON parse error."},
        {"txid id not an integer", "settings", R"({"settings":{"txid":{"id":"1","isext":true}}})", false,
         "JSON parse error."},
        {"txid of another kind", "settings", R"({"settings":{"txid":7}})", true, ""},
        {"other name", "runmode", "not json", true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A fresh simulator for each row, so a message left by a refused value cannot reach the
        // next comparison; accepted rows expect an empty message.
        XcblTester tester;
        EXPECT_EQ(tester.setParameter(c.name, c.value), c.accepted);
        EXPECT_EQ(tester.getMessage(), c.message);
    }
}

TEST(XcblTesterParameters, ImageIsCheckedOnly)
{
    XcblTester tester;
    EXPECT_FALSE(tester.setProgData({}));
    EXPECT_EQ(tester.getMessage(), "Unable to process binary data");
    // The image is accepted although neither chip nor settings were given to this simulator.
    auto image = boost::make_shared<ProgData>(false, 1);
    ASSERT_TRUE(image->addSegment(0x80000, std::vector<std::uint8_t>(70, 0xAB)));
    EXPECT_TRUE(tester.setProgData(image));
}

Bytes textOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Call this before the simulator answers its first request: requests() also keeps what was already
// confirmed, and an answer goes to address 1 with another type, so it would fail the checks made
// here.
std::vector<Bytes> configurationUnits(const ScriptedPacketAdapter& packets)
{
    std::vector<Bytes> units;
    for (const auto& unit : packets.requests())
    {
        EXPECT_EQ(unit->mType, PacketDataUnit::ChangeParameterRequest);
        EXPECT_EQ(unit->mTA, 15u);
        EXPECT_EQ(unit->mSA, 0u);
        units.push_back(unit->mData);
    }
    return units;
}

TEST(XcblTesterConfiguration, SetsRateIdentifiersAndBusOnThenServes)
{
    struct Case
    {
        const char* label;
        std::string settings;
        std::vector<std::string> texts;
    };
    // Of several rates only the first is sent: 500000 here, not 125000. The txid belongs to the
    // direction from address 0 to 1 and the rxid to the one from 1 to 0. Identifiers that were not
    // given are still sent, as id 0 without the extended flag.
    const Case cases[] = {
        {"both identifiers",
         R"("baudrate":[500000,125000],"rxid":{"id":1921,"isext":false},"txid":{"id":419365000,"isext":true})",
         {R"({"param":"baudrate", "value":500000})",
          R"({"param":"canid", "sa":0, "ta":1, "id":419365000, "isext":true})",
          R"({"param":"canid", "sa":1, "ta":0, "id":1921, "isext":false})", R"({"param":"buson", "value":true})"}},
        {"no rate",
         R"("baudrate":[])",
         {R"({"param":"canid", "sa":0, "ta":1, "id":0, "isext":false})",
          R"({"param":"canid", "sa":1, "ta":0, "id":0, "isext":false})", R"({"param":"buson", "value":true})"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        TesterRig rig;
        std::vector<std::string> lines;
        rig.tester->setLogHandler([&lines](std::string line) { lines.push_back(std::move(line)); }, 3, 0, 0);
        rig.configure(accessJson("DefaultTargetAccess"), c.settings);
        rig.start();
        std::vector<Bytes> want;
        // The texts are compared byte for byte, so spacing and member order inside the JSON count
        // as well.
        for (const auto& text : c.texts)
            want.push_back(textOf(text));
        EXPECT_EQ(configurationUnits(*rig.packets), want);
        EXPECT_TRUE(rig.reports.empty());
        // Its own lines name neither the seed nor the key.
        rig.unlock();
        // Three texts mark the case without a rate request, the one that logs a line. Comparing
        // the whole list after the unlock means that a line logged during the seed and key
        // exchange would fail the test too.
        if (c.texts.size() == 3)
            EXPECT_EQ(lines, (std::vector<std::string>{"[XBL1]:No bit rate given: the adapter keeps its rate."}));
        else
            EXPECT_TRUE(lines.empty());
    }
}

TEST(XcblTesterConfiguration, RefusedFailedOrCancelledStepEndsTheRun)
{
    const std::string rate = R"({"param":"baudrate", "value":500000})";
    const std::string busOn = R"({"param":"buson", "value":true})";
    // `step` is the number of requests confirmed with Ok before the one under test: 0 is the rate,
    // 1 and 2 are the identifiers, 3 is bus on. `refused` selects an Error confirmation with a
    // clear error code; otherwise `code` is delivered with no unit.
    struct Case
    {
        const char* label;
        std::size_t step;
        boost::system::error_code code;
        bool refused;
        Report report;
    };
    // A refusal and a transport error both end in state 3 with the text of the failed request in
    // the message. An aborted operation counts as a cancel and ends in state 2 without an event.
    const Case cases[] = {
        {"rate refused", 0, {}, true, report(3, E::makeErrorOccurred("Unable to set parameter: " + rate))},
        {"bus on failed", 3, boost::asio::error::broken_pipe, false,
         report(3, E::makeErrorOccurred("Unable to set parameter: " + busOn))},
        {"rate cancelled", 0, boost::asio::error::operation_aborted, false, report(2, E::makeNoEvent())},
        {"second identifier cancelled", 2, boost::asio::error::operation_aborted, false,
         report(2, E::makeNoEvent())},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        TesterRig rig;
        rig.configure();
        // startOnly() leaves the first request pending, whereas start() would confirm them all.
        rig.startOnly();
        for (std::size_t step = 0; step < c.step; ++step)
        {
            ASSERT_EQ(rig.packets->pendingRequests(), 1u);
            rig.packets->confirm({}, PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                                       PacketDataUnit::Ok, 15, 0));
            // The next request is put only when the io_context turns, so each confirmation has to
            // settle before the pending count is checked again.
            rig.settle();
        }
        ASSERT_EQ(rig.packets->pendingRequests(), 1u);
        rig.packets->confirm(c.code, c.refused ? PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                                                   PacketDataUnit::Error, 15, 0)
                                               : boost::shared_ptr<PacketDataUnit>());
        rig.settle();
        EXPECT_EQ(rig.reports, (std::vector<Report>{c.report}));
        // Nothing may follow the failed step: for bus on, three confirmed requests and the failed
        // one make 3 + 1 = 4, and the simulator does not go on to wait for a request.
        EXPECT_EQ(rig.packets->requests().size(), c.step + 1);
        EXPECT_FALSE(rig.waiting());
    }
}

TEST(XcblTesterConfiguration, CancelDuringConfigurationReportsNoEventOnce)
{
    TesterRig rig;
    rig.configure();
    rig.startOnly();
    ASSERT_EQ(rig.packets->pendingRequests(), 1u);
    // The rate request is still unconfirmed here. Comparing the whole report list shows that
    // ending that request adds no second report to the one for the cancel.
    rig.tester->cancel();
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<Report>{report(2, E::makeNoEvent())}));
}

TEST(XcblTesterConfiguration, CancelWhileServingIsSilent)
{
    TesterRig rig;
    rig.configure();
    rig.start();
    // Once configuration is done a cancel only ends the wait for the next request; unlike a cancel
    // during configuration, it makes no report.
    rig.tester->cancel();
    rig.settle();
    EXPECT_FALSE(rig.waiting());
    EXPECT_TRUE(rig.reports.empty());
}

} // namespace
