/*
 * Drives the CAN adapter factory against real plug-in files, good and bad, and checks what a
 * caller gets back and what is printed on standard output. A good file yields adapters made by the
 * plug-in; every failure tested here yields the null adapter instead of an empty pointer. The
 * cases share one process, so what the factory has loaded and what the plug-in has counted carries
 * over from case to case. The counters are read by opening the same plug-in file again, which
 * reaches the object already loaded.
 */
#include "comm/adapters/CanAdapterFactory.h"
#include "comm/adapters/NullCanAdapter.h"
#include "utils/Export.h"

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

using plugin_test::counter;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// This test program exports the four entry-point names itself, as a program linked with -rdynamic would.
// A type without a plug-in file must never bind them.
namespace {
// Answers with a name of its own, so that an adapter made through this program's exports fails the
// checks for "NullCanAdapter".
class DecoyCanAdapter : public NullCanAdapter
{
public:
    std::string getName() override { return "decoy"; }
};
} // namespace

TVX_EXPORT CanAdapter* createCanAdapterInstance(std::string)
{
    return new DecoyCanAdapter();
}
// Writes the name and reports success, so that a factory bound to it would be seen in a changed
// name and a result other than 0.
TVX_EXPORT int getFirstChannelName(std::string& name)
{
    name = "decoy";
    return 1;
}
TVX_EXPORT int getNextChannelName(std::string& name)
{
    name = "decoy";
    return 1;
}
// Does nothing, but completes the set of four: a set that lacks setLogger is refused, as the
// kNoSetLogger case shows, and the decoys could then never be picked up.
TVX_EXPORT void setLogger(LogSink) {}

namespace {

// Each case uses its own type: a CAN type is loaded, or fails, once per process.
const auto kEcho = CanAdapter::EchoCan;         // libKxEchoCan.so: complete test plug-in
// This file and the next ones fail at different stages: this one loads and lacks one function,
// kNotElf and kMissing do not load, and kNoExports loads without offering any function.
const auto kNoSetLogger = CanAdapter::NiCan;    // libKxNiCan.so: lacks setLogger
const auto kNotElf = CanAdapter::LawicelCan;    // libKxLawicelCan.so: a text file
const auto kMissing = CanAdapter::PeakCan;      // no file
const auto kNoExports = CanAdapter::KvaserCan;  // libKxKvaserCan.so: exports nothing
const std::string kEchoFile = "libKxEchoCan.so";

} // namespace

TEST(CanAdapterFactory, LoadsATypeOnceAndMakesDistinctAdapters)
{
    const auto first = CanAdapterFactory::getInstance(kEcho, "can0");
    const auto second = CanAdapterFactory::getInstance(kEcho, "can1");
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->getName(), "EchoCan:can0");
    EXPECT_EQ(second->getName(), "EchoCan:can1");
    // An exact count holds whatever cases ran before, because the logger is handed over when the
    // type is loaded and not for each adapter.
    EXPECT_EQ(counter(kEchoFile, "testSetLoggerCalls"), 1);
    auto* factory = CanAdapterFactory::instance();
    EXPECT_EQ(factory->getWrapper(kEcho), factory->getWrapper(kEcho));
}

TEST(CanAdapterFactory, FramesCrossThePluginBoundary)
{
    const auto adapter = CanAdapterFactory::getInstance(kEcho, "can0");
    ASSERT_TRUE(adapter->open());
    const auto frame = CanMessage::getSharedInstance(0x7E0, 3, false);
    frame->mData[0] = 0x02;
    ASSERT_TRUE(adapter->sendMessage(frame, 10));
    boost::shared_ptr<CanMessage> sent, received;
    ASSERT_TRUE(adapter->getSentMessage(sent, 10));
    ASSERT_TRUE(adapter->getReceivedMessage(received, 10));
    // Compares pointers, not contents: the plug-in queues the very object it was sent, so the
    // frame must cross the boundary both ways without being copied.
    EXPECT_EQ(sent, frame);
    EXPECT_EQ(received->mData[0], 0x02);
    // One sent frame makes one received entry, which the call above has taken.
    EXPECT_FALSE(adapter->getReceivedMessage(received, 0));
}

TEST(CanAdapterFactory, LastReleaseCallsDestroyExactlyOnce)
{
    // Other cases destroy echo adapters in the same process, so only the difference from this
    // starting count means anything.
    const int before = counter(kEchoFile, "testDestroyCalls");
    auto adapter = CanAdapterFactory::getInstance(kEcho, "can2");
    auto copy = adapter;
    adapter.reset();
    // The copy still holds the adapter, so the first reset must leave it alive.
    EXPECT_EQ(counter(kEchoFile, "testDestroyCalls"), before);
    copy.reset();
    EXPECT_EQ(counter(kEchoFile, "testDestroyCalls"), before + 1);
}

// Needs to make the first request for kMissing in the process, since a later one prints nothing.
TEST(CanAdapterFactory, MissingPluginIsReportedOnceThenSilent)
{
    CaptureStdout();
    const auto first = CanAdapterFactory::getInstance(kMissing, "pcan");
    const std::string firstOutput = GetCapturedStdout();
    EXPECT_EQ(first->getName(), "NullCanAdapter");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text after "Error: " comes from the dynamic loader, hence the separate checks of start,
    // middle and end.
    EXPECT_EQ(firstOutput.rfind("Unable to load adapter DLL: libKxPeakCan.so\nError: ", 0), 0u) << firstOutput;
    EXPECT_NE(firstOutput.find("libKxPeakCan.so: cannot open shared object file"), std::string::npos);
    EXPECT_EQ(firstOutput.substr(firstOutput.size() - 2), " \n");

    CaptureStdout();
    const auto second = CanAdapterFactory::getInstance(kMissing, "pcan");
    std::string name = "unchanged";
    EXPECT_EQ(CanAdapterFactory::getFirstChannelName(kMissing, name), 0);
    // Covers both calls since the capture began: neither the second adapter request nor the
    // channel query may report the failure again.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(second->getName(), "NullCanAdapter");
    EXPECT_EQ(name, "unchanged");
}

TEST(CanAdapterFactory, PluginWithoutSetLoggerGivesNullAdaptersAndStaysMapped)
{
    CaptureStdout();
    const auto adapter = CanAdapterFactory::getInstance(kNoSetLogger, "ni");
    const std::string output = GetCapturedStdout();
    EXPECT_EQ(output, "Unable to obtain function pointers for adapter DLL: libKxNiCan.so\n");
    EXPECT_EQ(adapter->getName(), "NullCanAdapter");
    EXPECT_EQ(CanAdapterFactory::getInstance(kNoSetLogger, "ni")->getName(), "NullCanAdapter");
    // Has to stay ahead of the counter call below, which opens the file itself and would make it
    // mapped in any case.
    EXPECT_TRUE(plugin_test::isMapped("libKxNiCan.so"));
    // Its create function was found but must not have been used.
    EXPECT_EQ(counter("libKxNiCan.so", "testDestroyCalls"), 0);
}

TEST(CanAdapterFactory, BadFilesGiveNullAdapters)
{
    struct Case
    {
        CanAdapter::CanAdapterType type;
        std::string firstLine;
    };
    // The first text stops at "Error: " because the loader's own words follow; the second is the
    // whole report, as no loader error is involved.
    for (const Case& c : {Case{kNotElf, "Unable to load adapter DLL: libKxLawicelCan.so\nError: "},
             Case{kNoExports, "Unable to obtain function pointers for adapter DLL: libKxKvaserCan.so\n"}})
    {
        CaptureStdout();
        const auto adapter = CanAdapterFactory::getInstance(c.type, "x");
        const std::string output = GetCapturedStdout();
        EXPECT_EQ(adapter->getName(), "NullCanAdapter");
        EXPECT_EQ(output.rfind(c.firstLine, 0), 0u) << output;
    }
}

TEST(CanAdapterFactory, TypesWithoutPluginNeverReachTheDynamicLoader)
{
    // Neither number has a plug-in file: dllName gives an empty name for both. Were the loader
    // asked for the running program instead, it would find all four decoys above.
    for (int type : {13, -1})
    {
        CaptureStdout();
        const auto adapter = CanAdapterFactory::getInstance(CanAdapter::CanAdapterType(type), "x");
        const std::string output = GetCapturedStdout();
        EXPECT_EQ(adapter->getName(), "NullCanAdapter") << type;
        // The exact text shows that the reason is the factory's own and not one from the dynamic
        // loader. Each number gets its own report.
        EXPECT_EQ(output, "Unable to load adapter DLL: \nError: no plug-in for this adapter type \n") << type;
    }
}

TEST(CanAdapterFactory, ChannelNamesAreRelayedFromThePlugin)
{
    std::string name;
    EXPECT_NE(CanAdapterFactory::getFirstChannelName(kEcho, name), 0);
    EXPECT_EQ(name, "echo-can-0");
    // The plug-in knows a single channel; its next call returns 0 and leaves the name as the first
    // call set it.
    EXPECT_EQ(CanAdapterFactory::getNextChannelName(kEcho, name), 0);
    EXPECT_EQ(name, "echo-can-0");
}

TEST(CanAdapterFactory, FileNamesOfTheTypes)
{
    EXPECT_EQ(CanAdapterFactory::dllName(CanAdapter::SocketCan), "libKxSocketCan.so");
    EXPECT_EQ(CanAdapterFactory::dllName(CanAdapter::IpcCan), "libKxIpcCan.so");
    EXPECT_EQ(CanAdapterFactory::dllName(CanAdapter::GsUsbCan), "libKxGsUsbCan.so");
    EXPECT_EQ(CanAdapterFactory::dllName(CanAdapter::SLCan), "libKxSLCan.so");
    EXPECT_EQ(CanAdapterFactory::dllName(CanAdapter::CanAdapterType(13)), "");
    EXPECT_EQ(CanAdapterFactory::dllName(CanAdapter::CanAdapterType(-1)), "");
}

TEST(NullCanAdapter, EveryOperationFailsSoftly)
{
    // Made directly and not by the factory, so no shared pointer calls destroy() and the case does
    // so itself as its last step.
    NullCanAdapter* adapter = new NullCanAdapter();
    int transmit = 0, receive = 0;
    adapter->getErrorCounters(&transmit, &receive);
    EXPECT_EQ(transmit, -1);
    EXPECT_EQ(receive, -1);
    for (int code : {0, 7, -3})
    {
        std::string text;
        // Starts at a value other than the expected 0, which proves that the adapter wrote to it.
        int output = 42;
        adapter->getErrorDescription(code, text, &output);
        EXPECT_EQ(text, "CAN adapter type not supported.");
        EXPECT_EQ(output, 0);
    }
    const auto frame = CanMessage::getSharedInstance(0x123, 2, false);
    frame->mData[0] = 0xAB;
    EXPECT_FALSE(adapter->sendMessage(frame, 10));
    EXPECT_EQ(frame->mId, 0x123u);
    EXPECT_EQ(frame->mLength, 2u);
    EXPECT_EQ(frame->mData[0], 0xAB);
    // A count of 1 shows that the refused frame was not kept by the adapter.
    EXPECT_EQ(frame.use_count(), 1);
    boost::shared_ptr<CanMessage> none;
    EXPECT_FALSE(adapter->getReceivedMessage(none, 10));
    EXPECT_FALSE(adapter->getSentMessage(none, 10));
    EXPECT_FALSE(none);
    EXPECT_EQ(adapter->numReceivedMessagesAvailable(), 0);
    EXPECT_EQ(adapter->numSentMessagesAvailable(), 0);
    EXPECT_EQ(adapter->getErrorCode(), 0);
    EXPECT_EQ(adapter->getName(), "NullCanAdapter");
    EXPECT_FALSE(adapter->setParameter("bit_timing", "500000"));
    EXPECT_FALSE(adapter->setBaudRate(500000));
    EXPECT_EQ(adapter->getNumberOfFilters(), 0);
    EXPECT_FALSE(adapter->setAcceptanceFilter(0, 0x7E0, 0xFFFFFFFF, false));
    EXPECT_FALSE(adapter->open());
    EXPECT_FALSE(adapter->goBusOn());
    EXPECT_FALSE(adapter->goBusOff());
    EXPECT_EQ(adapter->getState(), 0);
    adapter->close();
    adapter->destroy();
}
