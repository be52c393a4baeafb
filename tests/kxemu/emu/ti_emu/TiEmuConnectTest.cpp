// Connecting TI probe adapters against stand-in drivers: the port texts, the board file of "xds:" ports,
// one core per access port, and the failures that leave an adapter without cores.
#include "TiEmuAdapterFixture.h"
#include "kxemu/emu/ti_emu/TiEmuBoardFile.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace {

using TiEmuConnect = TiEmuAdapterFixture;

// What a command reports when no cores exist. The tests use it to show that a failed connect, or a
// disconnect, really dropped them all.
const char* const kNoCores = "Access port 0 is not configured (0 port(s) available).";

// Two access ports among elements that are not objects.
const char* const kTwoPortSettings =
    R"({"settings":[7,{"params":{"core":"xds2xx/c28xx_cpu1"},"driver":"driver_a"},"text",)"
    R"({"params":{"core":"xds2xx/c28xx_cpu2"},"driver":"driver_b"}]})";

// Whether the dynamic loader has mapped this file into the process.
bool isMapped(const std::string& path)
{
    // Linux lists the mapped files here with the path at the end of each line, so comparing the
    // end of the line is enough to find one.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

} // namespace

// Follows one board file through its life: written before the driver starts, kept over a
// disconnect, replaced by the next connect and removed with the adapter.
TEST_F(TiEmuConnect, AnXdsPortHandsTheDriverItsBoardFileOwnerOnlyUntilDestruction)
{
    Adapter adapter = connected();
    const auto inits = tree.calls("GTI_INIT_EX");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_STREQ(inits[0]["coreName"].GetString(), "xds2xx/c28xx_cpu1");
    // The settings for this target carry no apSelectNumber, and the driver then receives 0.
    EXPECT_EQ(inits[0]["apSelectNumber"].GetInt(), 0);
    // This is the text the driver found when it was initialised, so the file must be complete by
    // the time of that call.
    EXPECT_EQ(inits[0]["boardText"].GetString(), boardFixture("xds110-serial.txt") + boardFixture("family-delfino3.txt"));
    // The XDS110's C28x driver, not the XDS2xx one beside it.
    EXPECT_TRUE(isMapped(tree.driversDir() + "/libtixds28x.so"));
    // Both driver files lie in the same directory, so the settings, not availability, have to
    // decide which one is loaded.
    EXPECT_FALSE(isMapped(tree.driversDir() + "/libtixds560c28x.so"));

    const fs::path board = inits[0]["boardFile"].GetString();
    EXPECT_EQ(board.parent_path(), temporary.path());
    EXPECT_EQ(fileMode(board), 0600u);
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);

    // The board file outlives disconnect; the next "xds:" connect replaces it.
    adapter->disconnect();
    EXPECT_TRUE(fs::exists(board));
    ASSERT_TRUE(adapter->connect(false)) << errorOf(*adapter);
    // The record of calls keeps growing across connects, so back() is the latest one.
    const fs::path second = tree.calls("GTI_INIT_EX").back()["boardFile"].GetString();
    EXPECT_NE(second, board);
    EXPECT_FALSE(fs::exists(board));
    // Exactly one file remains: the old one went when the new one was made.
    EXPECT_EQ(temporary.entries(), std::vector<std::string>{second.filename().string()});
    adapter.reset();
    EXPECT_TRUE(temporary.entries().empty());
}

// The adapter text is split at colons: the probe first, then the serial number, with anything
// after a second colon dropped. The header fixture shows whether serial number L1234 reached the
// board file.
TEST_F(TiEmuConnect, TheAdapterTextSplitsIntoProbeAndSerialNumber)
{
    struct Case
    {
        const char* channel;
        const char* header;
    };
    // A serial number in the adapter text wins over the serial_number member. An empty one, as in
    // "xds110:", counts as absent and lets the member apply. The order of the JSON members makes
    // no difference.
    const Case cases[] = {
        {R"(xds:{"adapter":"xds110:","target":"delfino3"})", "xds110.txt"},
        {R"(xds:{"adapter":"xds110","target":"delfino3"})", "xds110.txt"},
        {R"(xds:{"adapter":"xds110:L1234:ignored","target":"delfino3"})", "xds110-serial.txt"},
        {R"(xds:{"adapter":"XDS110:L1234","target":"delfino3","serial_number":"other"})", "xds110-serial.txt"},
        {R"(xds:{"adapter":"xds110:","target":"delfino3","serial_number":"L1234"})", "xds110-serial.txt"},
        {R"(xds:{"target":"delfino3","adapter":"xds100v2"})", "xds100v2.txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.channel);
        Adapter adapter = connected(c.channel);
        EXPECT_EQ(tree.calls("GTI_INIT_EX").back()["boardText"].GetString(),
                  boardFixture(c.header) + boardFixture("family-delfino3.txt"));
    }
}

// Each refusal happens before any driver is initialised. Afterwards the adapter has no cores and
// the temporary directory is empty.
TEST_F(TiEmuConnect, RefusedPortsLeaveNoCoresAndNoFile)
{
    struct Case
    {
        std::string channel;
        std::string error; // the start of the text
    };
    // The prefixes are case-sensitive, so "XDS:" and "Custom:" are unsupported ports. An escape
    // inside the adapter text is decoded before the split, so the control character ends up in the
    // serial number and is refused there.
    const Case cases[] = {
        {R"(XDS:{"adapter":"xds110","target":"delfino3"})",
         R"(Unsupported port 'XDS:{"adapter":"xds110","target":"delfino3"}'.)"},
        {"Custom:probe", "Unsupported port 'Custom:probe'."},
        {"usb0", "Unsupported port 'usb0'."},
        {"custom:probe", "Undefined config file name."},
        {R"(xds:{"target":"delfino3"})", "The member 'adapter' must be a string."},
        {R"(xds:{"adapter":5})", "The member 'adapter' must be a string."},
        {"xds:[1]", "The JSON text is not an object."},
        {"xds:{", ""},
        {R"(xds:{"adapter":"xds560","target":"delfino3"})", "Unsupported adapter 'XDS560'."},
        {R"(xds:{"adapter":"xds100v2","target":"29h850"})", "Unable to create a board file for 'XDS100V2'."},
        {R"(xds:{"adapter":"XDS110:L1\n2","target":"delfino3"})",
         "Unable to parse configuration (the member 'serial_number' holds a control character.)"},
        {R"(xds:{"adapter":"XDS110","serial_number":"L1\r\n$ sepk","target":"delfino3"})",
         "Unable to parse configuration (the member 'serial_number' holds a control character.)"},
        // The empty port without default settings.
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.channel);
        Adapter adapter = make(c.channel);
        EXPECT_FALSE(adapter->connect(false));
        const std::string error = errorOf(*adapter);
        // Cases with an empty expected text accept any message, so this is the check that there is
        // one at all.
        EXPECT_FALSE(error.empty());
        // substr cuts the message to the expected length, which makes this a comparison of the
        // beginning alone.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_FALSE(adapter->run());
        // The failed run() replaces the connect error, which is why that one was copied out
        // beforehand.
        EXPECT_EQ(errorOf(*adapter), kNoCores);
        EXPECT_TRUE(temporary.entries().empty());
    }
    EXPECT_EQ(tree.count("GTI_INIT_EX"), 0u);
}

// Of the four elements of kTwoPortSettings two are objects; they become ports 0 and 1, with the
// number and the text not counted. All cores are initialised by connect(), but a port other than 0
// is connected when it is first selected.
TEST_F(TiEmuConnect, EveryObjectOfTheSettingsIsAnAccessPortConnectedOnSelection)
{
    TiEmuAdapter::setStaticParameter("default_settings", kTwoPortSettings);
    TiEmuAdapter::setStaticParameter("default_board_file", "/boards/two.ccxml");
    // The empty channel text selects the default settings and default board file set above.
    Adapter adapter = connected("");

    const auto inits = tree.calls("GTI_INIT_EX");
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_STREQ(inits[0]["coreName"].GetString(), "xds2xx/c28xx_cpu1");
    EXPECT_STREQ(inits[1]["coreName"].GetString(), "xds2xx/c28xx_cpu2");
    EXPECT_STREQ(inits[1]["boardFile"].GetString(), "/boards/two.ccxml");
    EXPECT_EQ(tree.count("GTI_CONNECT"), 1u);

    std::string reply;
    // Selects port 1 twice: the second time must succeed without another connect, as the count of
    // two below shows. Going back to port 0 adds none either.
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(adapter->setParameter("access-port", "1", reply)) << reply;
        EXPECT_EQ(reply, "access-port 1");
    }
    ASSERT_TRUE(adapter->setParameter("access-port", "0", reply)) << reply;
    EXPECT_EQ(tree.count("GTI_CONNECT"), 2u);
    // Ports are numbered from 0, so with two of them 1 is the highest and 2 is refused.
    EXPECT_FALSE(adapter->setParameter("access-port", "2", reply));
    EXPECT_EQ(reply, "Invalid access port '2'; 2 port(s) are configured.");

    adapter->disconnect();
    EXPECT_EQ(callNames().back(), "GTI_QUIT");
    // Both cores were connected by now, so each is disconnected and then quit, with a quit as the
    // last call of all.
    EXPECT_EQ(tree.count("GTI_DISCONNECT"), 2u);
    EXPECT_EQ(tree.count("GTI_QUIT"), 2u);
    EXPECT_FALSE(adapter->halt());
    EXPECT_EQ(errorOf(*adapter), kNoCores);
}

TEST_F(TiEmuConnect, AnAccessPortThatDoesNotConnectStaysUnselected)
{
    TiEmuAdapter::setStaticParameter("default_settings", kTwoPortSettings);
    Adapter adapter = connected("");
    // Set after the first connect, so port 0 is already connected and the failure hits port 1
    // alone.
    tree.control(R"({"fail":{"GTI_CONNECT":{"code":-7,"message":"No answer."}}})");
    std::string reply;
    EXPECT_FALSE(adapter->setParameter("access-port", "1", reply));
    EXPECT_EQ(reply, "No answer.");
    tree.control("{}");
    EXPECT_TRUE(adapter->halt());
    // The halt must still go to the core of access port 0; switching before the connect had
    // succeeded would show a different core here.
    EXPECT_EQ(tree.calls("GTI_HALT").back()["core"].GetInt(), 1);
}

// Cores are made one after the other, and connecting waits until all exist. A failure at the
// second therefore has to undo the first.
TEST_F(TiEmuConnect, ADriverThatDoesNotLoadLeavesNoCores)
{
    TiEmuAdapter::setStaticParameter(
        "default_settings",
        R"({"settings":[{"params":{"core":"xds2xx/c28xx_cpu1"},"driver":"driver_a"},{"driver":"missing"}]})");
    Adapter adapter = make("");
    EXPECT_FALSE(adapter->connect(false));
    const std::string error = errorOf(*adapter);
    // Just the start is compared, because the rest holds a path and the loader's own wording.
    EXPECT_EQ(error.rfind(R"(Unable to load driver with settings {"driver":"missing"}: LoadLibrary of driver ")", 0), 0u)
        << error;
    // The first core was made, then dropped with the rest.
    EXPECT_EQ(tree.count("GTI_INIT_EX"), 1u);
    EXPECT_EQ(tree.count("GTI_QUIT"), 1u);
    // Port 0 was initialised but never connected, since the second driver failed first.
    EXPECT_EQ(tree.count("GTI_CONNECT"), 0u);
    EXPECT_FALSE(adapter->step());
    EXPECT_EQ(errorOf(*adapter), kNoCores);
}

TEST_F(TiEmuConnect, SettingsWithoutAccessPortsAreRefused)
{
    struct Case
    {
        const char* settings;
        const char* error;
    };
    // The checks run in a fixed order: the settings key, its type, at least one object, the driver
    // name, and params.core last. A top-level array reports the missing key, the same text as an
    // object without it. The last case loads driver_a before it fails.
    const Case cases[] = {
        {R"({"other":[]})", "JSON doesn't have a 'settings' key"},
        {"[]", "JSON doesn't have a 'settings' key"},
        {R"({"settings":{}})", "The member 'settings' is not an array."},
        {R"({"settings":[1,"a"]})", "The emulator configuration defines no access ports."},
        {R"({"settings":[{"driver":7}]})", "Field 'driver' must be a string."},
        {R"({"settings":[{"params":{},"driver":"driver_a"}]})",
         R"(Unable to init driver with settings {"params":{},"driver":"driver_a"}: Field 'params.core' must be a string.)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.settings);
        TiEmuAdapter::setStaticParameter("default_settings", c.settings);
        Adapter adapter = make("");
        EXPECT_FALSE(adapter->connect(false));
        EXPECT_EQ(errorOf(*adapter), c.error);
    }
}

TEST_F(TiEmuConnect, ANamedConfigurationWithARootTakesItsDriversFromIt)
{
    // The plug-in's own root has no drivers at all; the configuration's root has them.
    const fs::path elsewhere = tree.root() / "elsewhere";
    // Points the plug-in away from the drivers, so the connect below can succeed only if the
    // rootdir of the named configuration is used.
    TiEmuAdapter::setStaticParameter("root_dir", elsewhere.string());
    const fs::path configDirectory = elsewhere / "config";
    fs::create_directories(configDirectory);
    std::ofstream((configDirectory / "config.xml").string())
        << "<root><emu><config><name>probe</name><type>ti</type><params><board>board.ccxml</board><rootdir>"
        << tree.root().string() << "</rootdir><settings>" << kTwoPortSettings
        << "</settings></params></config></emu></root>";
    TiEmuAdapter::setStaticParameter("config_dir", configDirectory.string());

    Adapter adapter = connected("custom:probe");
    const auto inits = tree.calls("GTI_INIT_EX");
    ASSERT_EQ(inits.size(), 2u);
    // The bare name in the board element was completed with the directory of config.xml, not with
    // either root.
    EXPECT_EQ(inits[0]["boardFile"].GetString(), (configDirectory / "board.ccxml").string());

    Adapter unknown = make("custom:other");
    EXPECT_FALSE(unknown->connect(false));
    EXPECT_EQ(errorOf(*unknown), "Port not defined.");
    // Breaks the file between two connects of the same adapter. The changed error shows that each
    // connect on a "custom:" port reads it again.
    std::ofstream((configDirectory / "config.xml").string(), std::ios::trunc) << "<root>";
    EXPECT_FALSE(unknown->connect(false));
    EXPECT_EQ(errorOf(*unknown), "Unable to read config file name.");
}

// A successful connect does not clear the stored text, so a caller must go by the return value and
// not by whether an error text is present.
TEST_F(TiEmuConnect, AFailureTextOutlivesALaterSuccess)
{
    Adapter adapter = make(kDelfino3OnXds110);
    tree.control(R"({"fail":{"GTI_INIT_EX":{"code":-3,"message":"The probe is busy."}}})");
    EXPECT_FALSE(adapter->connect(false));
    const std::string failure = errorOf(*adapter);
    EXPECT_EQ(failure.rfind("Unable to init driver with settings ", 0), 0u) << failure;
    EXPECT_NE(failure.find("The probe is busy."), std::string::npos) << failure;
    tree.control("{}");
    EXPECT_TRUE(adapter->connect(false));
    EXPECT_EQ(errorOf(*adapter), failure);
}

// The hint needs both a plain xds110 probe and one of the codes -1050 or -1135. The 2-wire
// variant, an XDS100 or the neighbouring code -1051 get the driver's message alone.
TEST_F(TiEmuConnect, AnXds110WithoutJtagAnswerSuggestsTheTwoWirePort)
{
    const std::string hint = "\nIf the board wires JTAG as 2-wire cJTAG, select the port xds110-2w.";
    struct Case
    {
        const char* adapter;
        int code;
        bool hinted;
    };
    const Case cases[] = {
        {"xds110", -1050, true},  {"XDS110:L1234", -1135, true}, {"xds110", -1051, false},
        {"xds110-2w", -1135, false}, {"xds100v2", -1050, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.adapter) + " " + std::to_string(c.code));
        // In this raw string \n is a JSON escape, so the driver's message really ends in a blank
        // and a line break.
        tree.control(R"({"fail":{"GTI_CONNECT":{"code":)" + std::to_string(c.code) +
                     R"(,"message":"Scan path broken. \n"}}})");
        Adapter adapter = make(std::string(R"(xds:{"adapter":")") + c.adapter + R"(","target":"delfino3"})");
        EXPECT_FALSE(adapter->connect(false));
        // The trailing blank and line break are stripped when the hint is appended, since the hint
        // brings its own line break. Without a hint the message stays exactly as the driver gave
        // it.
        EXPECT_EQ(errorOf(*adapter), c.hinted ? "Scan path broken." + hint : std::string("Scan path broken. \n"));
        EXPECT_FALSE(adapter->reset());
        EXPECT_EQ(errorOf(*adapter), kNoCores);
    }
    // A core that never connected is still quit.
    EXPECT_EQ(tree.count("GTI_QUIT"), tree.count("GTI_INIT_EX"));

    // The same codes on a configuration that is no "xds:" port add nothing.
    TiEmuAdapter::setStaticParameter("default_settings",
                                     R"({"settings":[{"params":{"core":"xds2xx/c28xx"},"driver":"tixds28x"}]})");
    // -1050 would bring the hint on an xds110 port. Here the probe is not named by the port text,
    // so there is nothing to base it on.
    tree.control(R"({"fail":{"GTI_CONNECT":{"code":-1050,"message":"Scan path broken."}}})");
    Adapter adapter = make("");
    EXPECT_FALSE(adapter->connect(false));
    EXPECT_EQ(errorOf(*adapter), "Scan path broken.");
}

// The list [1,2] gives five elements and so ports 0 to 4: HSM SEC-AP, C29 SEC-AP, CPU1, Cortex-M4
// and CPU2.
TEST_F(TiEmuConnect, AC29DeviceHasACorePerAccessPort)
{
    Adapter adapter = connected(R"(xds:{"adapter":"XDS110","target":"29h850","c29_cores":[1,2]})");
    const auto inits = tree.calls("GTI_INIT_EX");
    ASSERT_EQ(inits.size(), 5u);
    EXPECT_STREQ(inits[0]["coreName"].GetString(), "xds2xx/sec_ap_hsm");
    // Comes from the element's apSelectNumber and is separate from the access port number, which
    // is 0 for this core.
    EXPECT_EQ(inits[0]["apSelectNumber"].GetInt(), 2);
    // The two properties are the SEC-AP port and its version.
    EXPECT_EQ(inits[0]["propertyCount"].GetInt(), 2);
    EXPECT_STREQ(inits[1]["coreName"].GetString(), "xds2xx/sec_ap_c29");
    EXPECT_EQ(inits[1]["apSelectNumber"].GetInt(), 3);
    EXPECT_STREQ(inits[4]["coreName"].GetString(), "xds2xx/c29xx_cpu2");
    // Five cores are initialised, but connect() itself connects port 0 alone; selecting port 4
    // makes the second connect.
    EXPECT_EQ(tree.count("GTI_CONNECT"), 1u);

    std::string reply;
    EXPECT_TRUE(adapter->setParameter("access-port", "4", reply)) << reply;
    EXPECT_EQ(tree.count("GTI_CONNECT"), 2u);
    EXPECT_FALSE(adapter->setParameter("access-port", "5", reply));
    EXPECT_EQ(reply, "Invalid access port '5'; 5 port(s) are configured.");
}

// The flag is given once, to connect(), yet port 1 connects later through setParameter. The
// adapter therefore has to remember it for cores that connect on selection.
TEST_F(TiEmuConnect, TheNonIntrusiveFlagReachesEveryCoreThatConnects)
{
    TiEmuAdapter::setStaticParameter("default_settings", kTwoPortSettings);
    Adapter adapter = make("");
    ASSERT_TRUE(adapter->connect(true)) << errorOf(*adapter);
    std::string reply;
    ASSERT_TRUE(adapter->setParameter("access-port", "1", reply)) << reply;
    // With the flag set, the connects go through GTI_CONNECT2, which carries it as the value 1.
    const auto connects = tree.calls("GTI_CONNECT2");
    ASSERT_EQ(connects.size(), 2u);
    for (const auto& call : connects)
        EXPECT_EQ(call["value"].GetInt(), 1);
}
