/*
 * Drives the serial adapter factory against real plug-in files, good and bad, and checks the
 * adapters, the channel names and the reports on standard output. A complete plug-in is loaded
 * once and makes a new adapter for each request; the failures tested here give a null adapter,
 * while asking for the wrapper itself gives an empty pointer. The cases share one process and so
 * the plug-in's counters and its place in the channel list. Standard output is captured around
 * each failing request, and each capture must be ended before the next one starts.
 */
#include "comm/adapters/NullSerialAdapter.h"
#include "comm/adapters/SerialAdapterFactory.h"
#include "utils/Export.h"

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

using plugin_test::counter;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// This test program exports the four entry-point names itself, as a program linked with -rdynamic would.
// A type without a plug-in file must never bind them.
namespace {
// Derives from the null adapter and differs only in its name, which is what isNullAdapter uses to
// tell the two apart.
class DecoyAdapter : public NullSerialAdapter
{
public:
    std::string getName() override { return "decoy"; }
};
} // namespace

TVX_EXPORT SerialAdapter* createSerialAdapterInstance(std::string)
{
    return new DecoyAdapter();
}
// Succeeds with a name of its own, so that a factory bound to it would be caught by the checks for
// "unchanged".
TVX_EXPORT bool getFirstChannelName(std::string& name)
{
    name = "decoy";
    return true;
}
TVX_EXPORT bool getNextChannelName(std::string& name)
{
    name = "decoy";
    return true;
}
// Completes the four names; a set lacking one is refused, as the kIncomplete case shows, and the
// decoys would then prove nothing.
TVX_EXPORT void setLogger(LogSink) {}

namespace {

const auto kEcho = SerialAdapter::EchoSerial;                  // libKxEchoSerial.so: complete test plug-in
const auto kIncomplete = SerialAdapter::FtdiSpi;              // libKxFtdiSpi.so: lacks getNextChannelName
const auto kMissing = SerialAdapter::ZibSpi;                  // no file
const auto kNotElf = SerialAdapter::SpiDev;                   // libKxSpiDev.so: a text file
const std::string kEchoFile = "libKxEchoSerial.so";

// The cast alone would also accept the decoy, since that is a NullSerialAdapter too; the empty
// name rules it out. An empty pointer fails the cast, so the later calls are not reached.
bool isNullAdapter(const boost::shared_ptr<SerialAdapter>& adapter)
{
    return dynamic_cast<NullSerialAdapter*>(adapter.get()) != nullptr && adapter->getName().empty() &&
           adapter->getType() == -1;
}

} // namespace

TEST(SerialAdapterFactory, LoadsATypeOnceAndCallsItsSetLoggerOnce)
{
    const auto first = SerialAdapterFactory::getInstance(kEcho, "COM1");
    const auto second = SerialAdapterFactory::getInstance(kEcho, "COM2");
    // Stops the case here if either pointer is empty, because the lines below call through both.
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->getName(), "COM1");
    EXPECT_EQ(second->getName(), "COM2");
    EXPECT_EQ(first->getType(), SerialAdapter::EchoSerial);
    EXPECT_EQ(counter(kEchoFile, "testSetLoggerCalls"), 1);

    auto* factory = SerialAdapterFactory::instance();
    const auto wrapper = factory->getWrapper(kEcho);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper, factory->getWrapper(kEcho));
    // Asking for the wrapper twice more must not load the plug-in or hand over the logger again.
    EXPECT_EQ(counter(kEchoFile, "testSetLoggerCalls"), 1);
}

TEST(SerialAdapterFactory, AdapterMadeByThePluginWorksThroughTheInterface)
{
    const auto adapter = SerialAdapterFactory::getInstance(kEcho, "loop");
    EXPECT_FALSE(adapter->send({'x'})); // handed out unopened
    ASSERT_TRUE(adapter->open());
    ASSERT_TRUE(adapter->send({'a', 'b', 'c'}));
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 3u);
    // Holds a character beforehand to show that received data is appended and not written over it.
    std::vector<char> buffer{'>'};
    // Asks for two of the three pending characters, so 'c' must stay behind.
    ASSERT_TRUE(adapter->getReceived(buffer, 2, 0));
    EXPECT_EQ(buffer, (std::vector<char>{'>', 'a', 'b'}));
}

TEST(SerialAdapterFactory, LastReleaseCallsDestroyExactlyOnce)
{
    // Earlier cases have destroyed adapters of this plug-in too, so the count is compared with its
    // value at the start.
    const int before = counter(kEchoFile, "testDestroyCalls");
    auto adapter = SerialAdapterFactory::getInstance(kEcho, "COM3");
    auto copy = adapter;
    adapter.reset();
    EXPECT_EQ(counter(kEchoFile, "testDestroyCalls"), before);
    // Only now is the last reference gone, and destroy() must run once.
    copy.reset();
    EXPECT_EQ(counter(kEchoFile, "testDestroyCalls"), before + 1);
}

TEST(SerialAdapterFactory, MissingFileIsReportedAtEveryRequest)
{
    // Two rounds, because a failed load is not remembered here: the second request must print the
    // full report again, where the CAN factory stays silent.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        CaptureStdout();
        const auto adapter = SerialAdapterFactory::getInstance(kMissing, "COM1");
        const std::string output = GetCapturedStdout();
        EXPECT_TRUE(isNullAdapter(adapter));
        // A prefix test, as the loader's own message follows; its end is checked two lines down.
        EXPECT_EQ(output.rfind("Unable to load adapter DLL: libKxZibSpi.so\nError: ", 0), 0u) << output;
        EXPECT_NE(output.find("libKxZibSpi.so: cannot open shared object file"), std::string::npos) << output;
        EXPECT_EQ(output.substr(output.size() - 2), " \n");
    }
    // Captured only to keep the expected report out of the test output; the text is not checked.
    CaptureStdout();
    EXPECT_FALSE(SerialAdapterFactory::instance()->getWrapper(kMissing));
    GetCapturedStdout();
}

TEST(SerialAdapterFactory, FileThatIsNoSharedObjectGivesTheNullAdapter)
{
    CaptureStdout();
    const auto adapter = SerialAdapterFactory::getInstance(kNotElf, "COM1");
    const std::string output = GetCapturedStdout();
    EXPECT_TRUE(isNullAdapter(adapter));
    // The file exists but is text, so loading fails inside the loader, whose wording is left open
    // here.
    EXPECT_EQ(output.rfind("Unable to load adapter DLL: libKxSpiDev.so\nError: ", 0), 0u) << output;
}

TEST(SerialAdapterFactory, PluginLackingOneExportIsNotUsed)
{
    CaptureStdout();
    const auto adapter = SerialAdapterFactory::getInstance(kIncomplete, "COM1");
    const std::string output = GetCapturedStdout();
    EXPECT_TRUE(isNullAdapter(adapter));
    // The file loads, so this report names the missing functions and carries no loader error.
    EXPECT_EQ(output, "Unable to obtain function pointers for adapter DLL: libKxFtdiSpi.so\n");
    std::string name = "unchanged";
    CaptureStdout();
    EXPECT_FALSE(SerialAdapterFactory::getFirstChannelName(kIncomplete, name));
    GetCapturedStdout();
    // The plug-in does offer getFirstChannelName, which would have written "echo-a"; lacking one
    // function bars the others as well.
    EXPECT_EQ(name, "unchanged");
}

TEST(SerialAdapterFactory, TypesWithoutPluginNeverReachTheDynamicLoader)
{
    // Three numbers without a plug-in file, among them a negative one.
    for (int type : {3, -1, 10})
    {
        const auto adapterType = SerialAdapter::SerialAdapterType(type);
        CaptureStdout();
        const auto adapter = SerialAdapterFactory::getInstance(adapterType, "COM1");
        std::string name = "unchanged";
        const bool listed = SerialAdapterFactory::getFirstChannelName(adapterType, name);
        const std::string output = GetCapturedStdout();
        EXPECT_TRUE(isNullAdapter(adapter)) << type << " gave " << adapter->getName();
        EXPECT_FALSE(listed);
        EXPECT_EQ(name, "unchanged");
        const std::string report = "Unable to load adapter DLL: \nError: no plug-in for this adapter type \n";
        // The report comes twice because two requests were made under one capture: the adapter and
        // the first channel name.
        EXPECT_EQ(output, report + report) << type;
    }
}

TEST(SerialAdapterFactory, ChannelNamesAreRelayedFromThePlugin)
{
    std::string name;
    // Must come before the next-name calls, since it sets the plug-in's list back to its start;
    // other cases may have moved it.
    ASSERT_TRUE(SerialAdapterFactory::getFirstChannelName(kEcho, name));
    EXPECT_EQ(name, "echo-a");
    ASSERT_TRUE(SerialAdapterFactory::getNextChannelName(kEcho, name));
    EXPECT_EQ(name, "echo-b");
    EXPECT_FALSE(SerialAdapterFactory::getNextChannelName(kEcho, name));
    // The end of the list changes only the result and leaves the last name in place.
    EXPECT_EQ(name, "echo-b");

    name = "unchanged";
    CaptureStdout();
    EXPECT_FALSE(SerialAdapterFactory::getFirstChannelName(kMissing, name));
    EXPECT_FALSE(SerialAdapterFactory::getNextChannelName(kMissing, name));
    GetCapturedStdout();
    EXPECT_EQ(name, "unchanged");
}

TEST(SerialAdapterFactory, FileNamesOfTheTypes)
{
    EXPECT_EQ(SerialAdapterFactory::dllName(SerialAdapter::BoostSerial), "libKxBoostSerial.so");
    EXPECT_EQ(SerialAdapterFactory::dllName(SerialAdapter::SocketSerial), "libKxSocketSerial.so");
    EXPECT_EQ(SerialAdapterFactory::dllName(SerialAdapter::VirtualSerial), "libKxVirtualSerial.so");
    EXPECT_EQ(SerialAdapterFactory::dllName(SerialAdapter::IpcSerial), "libKxIpcSerial.so");
    EXPECT_EQ(SerialAdapterFactory::dllName(SerialAdapter::EmuSerial), "libKxEmuSerial.so");
    // An empty file name marks a type that has no plug-in.
    EXPECT_EQ(SerialAdapterFactory::dllName(SerialAdapter::SerialAdapterType(3)), "");
}

TEST(NullSerialAdapter, EveryOperationFailsOrDoesNothing)
{
    CaptureStdout();
    // Type 3 has no plug-in, so the factory supplies the null adapter; the report it prints is
    // swallowed.
    const auto adapter = SerialAdapterFactory::getInstance(SerialAdapter::SerialAdapterType(3), "x");
    GetCapturedStdout();
    EXPECT_FALSE(adapter->open());
    EXPECT_EQ(adapter->getType(), -1);
    EXPECT_EQ(adapter->getName(), "");
    EXPECT_EQ(adapter->getErrorCode(), 0);
    EXPECT_EQ(adapter->getState(), 0);
    EXPECT_EQ(adapter->numReceivedCharsAvailable(), 0u);
    EXPECT_FALSE(adapter->send({'a'}));
    EXPECT_FALSE(adapter->setBaudRate(9600));
    EXPECT_FALSE(adapter->setParameter("mode", "x"));
    EXPECT_FALSE(adapter->setParameters(9600, 8, 1, SerialAdapter::NoParity));
    // Filled in advance, so that a failing read that cleared or extended it would be noticed.
    std::vector<char> buffer{'k', 'e', 'e', 'p'};
    EXPECT_FALSE(adapter->getReceived(buffer, 4, 10));
    EXPECT_FALSE(adapter->getSent(buffer, 4, 10));
    EXPECT_EQ(buffer, (std::vector<char>{'k', 'e', 'e', 'p'}));
    for (int code : {0, 5, -1})
    {
        std::string text;
        // Any start other than 0 would do; it shows that the 0 below was written by the adapter.
        int extra = 99;
        adapter->getErrorDescription(code, text, &extra);
        EXPECT_EQ(text, "Serial adapter type not supported.");
        EXPECT_EQ(extra, 0);
    }
    // Neither call returns a result; the case only shows that both can be made on an adapter that
    // was never opened.
    adapter->close();
    adapter->cancelOpen();
}
