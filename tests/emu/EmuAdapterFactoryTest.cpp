/*
 * Tests how the factory loads plug-in libraries, hands out adapters, relays static calls and frees
 * what the plug-ins created. PluginCounters reads a plug-in's own call counts by name, and these
 * run on from test to test, so most checks compare with a count taken earlier. The program also
 * exports decoy entry points under the plug-in names, which count their calls, to show that a type
 * without a plug-in file never binds them.
 */
#include "emu/EmuAdapterFactory.h"
#include "emu/EmuScript.h"
#include "emu/NullEmuAdapter.h"
#include "utils/Export.h"

#include "EmuTestSupport.h"

#include <gtest/gtest.h>

using emu_test::kFull;
using emu_test::kNoStatusCallback;
using emu_test::PluginCounters;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// This program exports the plug-in entry names itself, as a program linked with -rdynamic would. A type
// without a plug-in file must never bind them.
namespace {
// Raised by every decoy below and never reset, so the check for zero also covers whatever ran
// earlier in the same process.
int gDecoyCalls = 0;
}
TVX_EXPORT EmuAdapter* createEmuAdapterInstance(std::string)
{
    ++gDecoyCalls;
    return new NullEmuAdapter();
}
TVX_EXPORT bool setStaticParameter(std::string, std::string)
{
    ++gDecoyCalls;
    return true;
}
// Overwrites the name, so a bound decoy also breaks the check that the caller's text stayed
// "unchanged".
TVX_EXPORT bool getFirstChannelName(std::string& name)
{
    ++gDecoyCalls;
    name = "decoy";
    return true;
}
TVX_EXPORT bool getNextChannelName(std::string& name)
{
    ++gDecoyCalls;
    name = "decoy";
    return true;
}
// Has no result to inspect, so the counter is the only trace of a call.
TVX_EXPORT void setLogger(LogSink)
{
    ++gDecoyCalls;
}
TVX_EXPORT bool registerStatusCallback(void (*)(const char*, int, void*), void*)
{
    ++gDecoyCalls;
    return true;
}

namespace {

// An empty pointer gives false too, because dynamic_cast of null is null; a true result therefore
// proves that a real object was returned.
bool isNullAdapter(const boost::shared_ptr<EmuAdapter>& adapter)
{
    return dynamic_cast<NullEmuAdapter*>(adapter.get()) != nullptr;
}

// The context must point to a live std::string, which is overwritten on each call. Text "status
// callback registered" with value 1 is stored as "status callback registered/1".
void statusCallback(const char* text, int value, void* context)
{
    *static_cast<std::string*>(context) = std::string(text) + "/" + std::to_string(value);
}

} // namespace

TEST(EmuAdapterFactory, TwoRequestsOpenThePluginOnceAndCallItsSetLoggerOnce)
{
    PluginCounters counts(kFull);
    const int loggerCalls = counts("setLogger");
    // The single setLogger call is expected before this test requests any adapter, so the two
    // requests below must leave the count at 1.
    EXPECT_EQ(loggerCalls, 1);
    const auto first = EmuAdapterFactory::getInstance(kFull, "probe-a");
    const auto second = EmuAdapterFactory::getInstance(kFull, "probe-b");
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE(isNullAdapter(first));
    std::string channel;
    // The second argument of getInstance comes back as the adapter's "channel" value, which shows
    // that the two adapters keep separate settings.
    ASSERT_TRUE(second->getInfo("channel", channel));
    EXPECT_EQ(channel, "probe-b");
    EXPECT_EQ(counts("setLogger"), loggerCalls);

    auto* factory = EmuAdapterFactory::instance();
    EXPECT_EQ(factory->getWrapper(kFull), factory->getWrapper(kFull));
    EXPECT_EQ(counts("setLogger"), loggerCalls);
}

TEST(EmuAdapterFactory, IsSupportedLoadsAndGetInstanceReusesTheWrapper)
{
    auto* factory = EmuAdapterFactory::instance();
    ASSERT_TRUE(EmuAdapterFactory::isSupported(kNoStatusCallback));
    const auto wrapper = factory->getWrapper(kNoStatusCallback);
    ASSERT_TRUE(wrapper);
    PluginCounters counts(kNoStatusCallback);
    // Adapters of this plug-in may have been created by other tests, so create is checked as a
    // difference, while setLogger below is checked as an absolute 1 for the whole process.
    const int created = counts("create");
    const auto adapter = EmuAdapterFactory::getInstance(kNoStatusCallback, "x");
    EXPECT_EQ(counts("create"), created + 1);
    EXPECT_EQ(counts("setLogger"), 1);
    EXPECT_EQ(factory->getWrapper(kNoStatusCallback), wrapper);
}

TEST(EmuAdapterFactory, StatusCallbackReachesOnlyPluginsThatExportIt)
{
    std::string seen;
    EXPECT_TRUE(EmuAdapterFactory::registerStatusCallback(kFull, &statusCallback, &seen));
    // The callback has already run when registration returns, so the text can be checked at once.
    EXPECT_EQ(seen, "status callback registered/1");

    seen.clear();
    EXPECT_FALSE(EmuAdapterFactory::registerStatusCallback(kNoStatusCallback, &statusCallback, &seen));
    EXPECT_EQ(seen, "");
    // The plug-in still binds and works.
    EXPECT_TRUE(EmuAdapterFactory::getInstance(kNoStatusCallback, "x")->connect(false));
}

TEST(EmuAdapterFactory, StaticParametersAndChannelsAreRelayed)
{
    EXPECT_TRUE(EmuAdapterFactory::setParameter(kFull, "hw-breakpoints", "3"));
    EXPECT_FALSE(EmuAdapterFactory::setParameter(kFull, "unknown-setting", "1"));
    // The parameter was set with no adapter at hand, yet an adapter requested afterwards reports
    // it: the setting belongs to the plug-in, not to one adapter.
    EXPECT_EQ(EmuAdapterFactory::getInstance(kFull, "x")->getNumHardwareBreakpoints(), 3);
    EXPECT_TRUE(EmuAdapterFactory::setParameter(kFull, "defaults", ""));

    std::string name;
    // The listing keeps its position between calls: the first call starts it and each next call
    // moves on. At the end the result is false and the name keeps its last value, "probe-b".
    ASSERT_TRUE(EmuAdapterFactory::getFirstChannelName(kFull, name));
    EXPECT_EQ(name, "probe-a");
    ASSERT_TRUE(EmuAdapterFactory::getNextChannelName(kFull, name));
    EXPECT_EQ(name, "probe-b");
    EXPECT_FALSE(EmuAdapterFactory::getNextChannelName(kFull, name));
    EXPECT_EQ(name, "probe-b");
}

TEST(EmuAdapterFactory, EveryPluginAdapterIsFreedOnceThroughItsDestroy)
{
    PluginCounters counts(kFull);
    const int destroyed = counts("destroy");
    const int deleted = counts("~MapEmuAdapter");
    const int created = counts("create");
    {
        auto adapter = EmuAdapterFactory::getInstance(kFull, "a");
        auto copy = adapter;
        adapter.reset();
        // The copy still owns the adapter, so dropping the first pointer must not free it; the end
        // of the block does.
        EXPECT_EQ(counts("destroy"), destroyed);
    }
    EXPECT_EQ(counts("destroy"), destroyed + 1);

    // Wrapped with a script, the plug-in adapter is shared by the wrapper and the script: the last owner
    // frees it, still through destroy.
    {
        auto script = EmuScript::instance();
        ASSERT_TRUE(script->load("return {}"));
        auto wrapped = EmuAdapterFactory::getInstance(kFull, "b", script);
        EXPECT_TRUE(wrapped->hasScript());
        wrapped.reset();
        // The extra one was counted in the first block. The script is still alive here and holds
        // the second adapter, so destroy must not have run for it yet.
        EXPECT_EQ(counts("destroy"), destroyed + 1);
    }
    EXPECT_EQ(counts("destroy"), destroyed + 2);
    // Never deleted by the host: every destructor run came through destroy.
    EXPECT_EQ(counts("~MapEmuAdapter"), deleted + 2);
    // Two creations match two destroys, so wrapping with a script made no further plug-in adapter.
    EXPECT_EQ(counts("create"), created + 2);
}

TEST(EmuAdapterFactory, WithoutScriptTheAdapterIsThePluginsOwn)
{
    const auto plain = EmuAdapterFactory::getInstance(kFull, "a", boost::shared_ptr<EmuScript>());
    EXPECT_FALSE(plain->hasScript());
    std::string channel;
    EXPECT_TRUE(plain->getInfo("channel", channel));

    const auto script = EmuScript::instance();
    ASSERT_TRUE(script->load("return {}"));
    const auto wrapped = EmuAdapterFactory::getInstance(kFull, "b", script);
    EXPECT_TRUE(wrapped->hasScript());
    // The script's probe functions act on the plug-in adapter, not on the wrapper.
    EXPECT_FALSE(script->getAdapter()->hasScript());
    ASSERT_TRUE(script->getAdapter()->getInfo("channel", channel));
    EXPECT_EQ(channel, "b");
}

// A type outside 0 to 3 has no file name. It must not open the program itself, whose exported names would
// bind as a plug-in: it answers as a plug-in lacking its exports, every time.
TEST(EmuAdapterFactory, TypeWithoutPluginNeverBindsTheProgramsOwnExports)
{
    // The values cover the first number past the valid range, one below it and one far above it.
    for (int value : {4, -1, 99})
    {
        const auto type = EmuAdapterFactory::EmuAdapterType(value);
        EXPECT_EQ(EmuAdapterFactory::fileName(type), "");
        std::string name = "unchanged";
        std::string seen;
        // Results are stored while output is captured and checked only afterwards, so that failure
        // messages of the checks do not end up in the captured text.
        CaptureStdout();
        const bool supported = EmuAdapterFactory::isSupported(type);
        const auto adapter = EmuAdapterFactory::getInstance(type, "x");
        const bool listed = EmuAdapterFactory::getFirstChannelName(type, name);
        const bool set = EmuAdapterFactory::setParameter(type, "a", "b");
        const bool registered = EmuAdapterFactory::registerStatusCallback(type, &statusCallback, &seen);
        const std::string output = GetCapturedStdout();
        EXPECT_FALSE(supported);
        EXPECT_TRUE(isNullAdapter(adapter));
        EXPECT_FALSE(listed || set || registered);
        EXPECT_EQ(name, "unchanged");
        std::string expected;
        // The five factory calls made during the capture must each print the message once; a
        // failed load is not silenced on later calls.
        for (int i = 0; i < 5; ++i)
            expected += "Unable to obtain function pointers for adapter DLL: \n";
        EXPECT_EQ(output, expected) << value;
    }
    EXPECT_EQ(gDecoyCalls, 0);
}

// Pins the full names, with the lib prefix and .so suffix, so the expectations hold only where
// shared libraries are named that way.
TEST(EmuAdapterFactory, FileNamesOfTheTypes)
{
    EXPECT_EQ(EmuAdapterFactory::fileName(EmuAdapterFactory::TemplateEmu), "libKxTemplateEmu.so");
    EXPECT_EQ(EmuAdapterFactory::fileName(EmuAdapterFactory::TiEmu), "libKxTiEmu.so");
    EXPECT_EQ(EmuAdapterFactory::fileName(EmuAdapterFactory::SeggerEmu), "libKxSeggerEmu.so");
    EXPECT_EQ(EmuAdapterFactory::fileName(EmuAdapterFactory::SimEmu), "libKxSimEmu.so");
}
