// libKxTiEmu as the hosts load it: from bin/plugins, bound by EmuAdapterWrapper.
#include "GtiStandInTree.h"
#include "TiEmuTempDirectory.h"
#include "emu/EmuAdapterWrapper.h"
#include "support/DynamicSymbols.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <set>

namespace fs = boost::filesystem;

namespace {

// The full path is for inspecting the file's symbols; the wrapper below is given the bare file
// name.
const std::string kPluginFile = std::string(TVX_BIN_DIR) + "/plugins/libKxTiEmu.so";

// The plug-in bound once for the program, as the emulator factory binds it.
EmuAdapterWrapper& plugin()
{
    // Both statics are set up on the first call, so loading happens once. The check on the result
    // runs on every call, so a failed load shows up in each test that uses the plug-in.
    static EmuAdapterWrapper wrapper("libKxTiEmu.so");
    static const bool loaded = wrapper.load();
    EXPECT_TRUE(loaded);
    return wrapper;
}

// Gives each test its own configuration directory. The plug-in is shared by all tests of the
// program and keeps its static parameters, so the constructor has to point config_dir at the new
// directory every time.
class TiEmuPlugin : public testing::Test
{
protected:
    TiEmuPlugin() : directory(fs::temp_directory_path() / fs::unique_path("ti-emu-plugin-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(directory);
        plugin().mSetStaticParameter("config_dir", directory.string());
    }
    ~TiEmuPlugin() override
    {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        boost::system::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    void writeConfig(const std::string& text) const
    {
        // The stream is a temporary that is closed at the end of the statement, so the text is
        // completely written before the plug-in reads the file. An earlier configuration is
        // replaced.
        std::ofstream((directory / "config.xml").string(), std::ios::trunc) << text;
    }

    std::vector<std::string> channels() const
    {
        std::vector<std::string> names;
        std::string name;
        // The first call starts the walk and the next ones continue it, each overwriting the name.
        // A false result ends the loop before anything is added, so an empty listing gives an
        // empty vector.
        for (bool more = plugin().mGetFirstChannelName(name); more; more = plugin().mGetNextChannelName(name))
            names.push_back(name);
        return names;
    }

    fs::path directory;
};

// Does nothing, because only the registration itself is tested.
void recordStatus(const char*, int, void*) {}

} // namespace

TEST(TiEmuPluginFile, ExportsExactlyTheSixEntriesUnmangled)
{
    // Comparing whole sets makes an additional exported symbol fail as surely as a missing one,
    // and the plain names would not match mangled ones.
    EXPECT_EQ(definedDynamicSymbols(kPluginFile),
              (std::set<std::string>{"createEmuAdapterInstance", "getFirstChannelName", "getNextChannelName",
                                     "registerStatusCallback", "setLogger", "setStaticParameter"}));
}

TEST_F(TiEmuPlugin, LogRecordsReachTheSinkOnlyWhileOneIsInstalled)
{
    // The document breaks off with its elements open, so every listing attempt fails to parse and
    // has something to log.
    writeConfig("<root><emu><config>");
    std::vector<std::string> records;
    // Joins level, text and second text with colons, so a record with an empty second text ends in
    // a colon.
    const LogSink sink = [&records](LoggingProvider::SeverityLevel level, std::string text, std::string second) {
        records.push_back(std::to_string(int(level)) + ":" + text + ":" + second);
    };

    // Before any sink: dropped, and not delivered later.
    std::string name;
    EXPECT_FALSE(plugin().mGetFirstChannelName(name));
    plugin().mSetLogger(sink);
    EXPECT_TRUE(records.empty());

    EXPECT_FALSE(plugin().mGetFirstChannelName(name));
    EXPECT_EQ(records, std::vector<std::string>{"0:Unable to read XML config.:"});

    // An empty sink stops delivery. It also has to be installed before the test ends, because the
    // old sink refers to the local vector while the plug-in lives on.
    plugin().mSetLogger(LogSink());
    EXPECT_FALSE(plugin().mGetFirstChannelName(name));
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(TiEmuPlugin, ListsTheTiConfigurationsOfConfigXml)
{
    writeConfig("<root><emu>"
                "<config><name>bench XDS110</name><type>ti</type><params><board>b.ccxml</board></params></config>"
                "<config><name>other</name><type>segger</type><params/></config>"
                "<config><name>lab</name><type>ti</type><params/></config>"
                "</emu></root>");
    // Only entries of type ti are listed, in file order, and one without a board still counts.
    EXPECT_EQ(channels(), (std::vector<std::string>{"bench XDS110", "lab"}));
    // A missing file gives an empty list just as a file without matching entries would.
    fs::remove(directory / "config.xml");
    EXPECT_EQ(channels(), std::vector<std::string>{});
}

TEST_F(TiEmuPlugin, TakesItsStaticParametersAndAStatusCallback)
{
    EXPECT_TRUE(plugin().mSetStaticParameter("root_dir", directory.string()));
    EXPECT_TRUE(plugin().mSetStaticParameter("xds110-auto-update", "off"));
    // A key the plug-in does not take is reported by false.
    EXPECT_FALSE(plugin().mSetStaticParameter("sim-stop-after", "1"));
    EXPECT_TRUE(plugin().mRegisterStatusCallback(&recordStatus, this));
    EXPECT_TRUE(plugin().mRegisterStatusCallback(nullptr, nullptr));
}

TEST_F(TiEmuPlugin, MakesAdaptersThatTheHostReleasesThroughThem)
{
    // The host holds a raw pointer and gives the object back through destroy(), not delete.
    EmuAdapter* adapter = plugin().mCreateEmuAdapterInstance("custom:lab");
    ASSERT_NE(adapter, nullptr);
    EXPECT_FALSE(adapter->hasScript());
    EXPECT_EQ(adapter->getErrorCode(), -1);
    EXPECT_EQ(adapter->getState(), EmuPort::StateDisconnected);
    EXPECT_EQ(adapter->getOverflowBreakpoints(), -1);
    EXPECT_FALSE(adapter->setWatchpoint(0, 1, EmuPort::WriteWatch));
    std::string text;
    // Starts at 5 so that the 0 checked below must have been written by the call.
    int detail = 5;
    adapter->getErrorDescription(0, text, &detail);
    EXPECT_EQ(text, "The emulator adapter places no watchpoints.");
    EXPECT_EQ(detail, 0);
    EXPECT_FALSE(adapter->connect(false));
    adapter->getErrorDescription(7, text, &detail);
    EXPECT_FALSE(text.empty());
    adapter->destroy();
}

TEST_F(TiEmuPlugin, AnXdsPortReachesTheDriversOfTheRootDirectory)
{
    GtiStandInTree tree;
    tree.addSupportLibrary();
    tree.addDriver("libtixds560c28x.so");
    tree.control(R"({"memory":{"0x9000":[4660,70000]}})");
    // Must exist before connecting, so that the file the plug-in creates lands in this directory
    // and can be counted.
    TiEmuTempDirectory temporary;
    ASSERT_TRUE(plugin().mSetStaticParameter("root_dir", tree.root().string()));

    EmuAdapter* adapter = plugin().mCreateEmuAdapterInstance(R"(xds:{"adapter":"XDS200:S1","target":"piccolo4"})");
    ASSERT_TRUE(adapter->connect(false));
    unsigned short units[2] = {};
    EXPECT_TRUE(adapter->readMemory(0x9000, units, 2));
    EXPECT_EQ(units[0], 4660);
    // Only the low 16 bits arrive: 70000 - 65536 = 4464.
    EXPECT_EQ(units[1], 4464);
    EXPECT_EQ(adapter->getState(), EmuPort::StateHalted);
    EXPECT_EQ(temporary.entries().size(), 1u);
    // Released while still connected, without a disconnect; the temporary file must go all the
    // same and the driver must be quit exactly once.
    adapter->destroy();
    EXPECT_TRUE(temporary.entries().empty());

    const auto inits = tree.calls("GTI_INIT_EX");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_STREQ(inits[0]["coreName"].GetString(), "xds2xx/c28xx_cpu1");
    const std::string board = inits[0]["boardText"].GetString();
    // The surrounding line breaks make sure that the serial number from the port text forms a
    // complete line of the board text.
    EXPECT_NE(board.find("\n  ecom_serial=S1\n"), std::string::npos) << board;
    EXPECT_EQ(tree.count("GTI_QUIT"), 1u);
    // The plug-in outlives this test and would otherwise keep the path of this test's tree.
    plugin().mSetStaticParameter("root_dir", "");
}
