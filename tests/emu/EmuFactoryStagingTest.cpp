// Runs from a staging directory that holds only an incomplete plug-in under the simulator's file name
// (libKxSimEmu.so, without setStaticParameter) and no TI plug-in at all.
#include "emu/EmuAdapterFactory.h"
#include "emu/EmuScript.h"
#include "emu/NullEmuAdapter.h"

#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
const auto kMissing = EmuAdapterFactory::TiEmu;
const auto kIncomplete = EmuAdapterFactory::SimEmu;
} // namespace

// Two rounds show that a failed load is not remembered as reported: each request prints its one
// line again and still returns a usable object instead of a null pointer.
TEST(EmuAdapterFactoryStaging, MissingPluginIsReportedAtEveryRequestAndGivesTheNullAdapter)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        CaptureStdout();
        const auto adapter = EmuAdapterFactory::getInstance(kMissing, "XDS110");
        const std::string output = GetCapturedStdout();
        EXPECT_EQ(output.rfind("Unable to load adapter DLL: ", 0), 0u) << output;
        EXPECT_NE(output.find("libKxTiEmu.so: cannot open shared object file"), std::string::npos) << output;
        // The message ends with a space before the newline.
        EXPECT_EQ(output.substr(output.size() - 2), " \n");
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1);
        EXPECT_TRUE(dynamic_cast<NullEmuAdapter*>(adapter.get()));
        EXPECT_FALSE(adapter->connect(false));
        // -1 sets the null adapter apart from a working one without overflow breakpoints, which
        // answers 0.
        EXPECT_EQ(adapter->getOverflowBreakpoints(), -1);
    }
    // Captured only to keep the load messages of these calls out of the test output.
    CaptureStdout();
    EXPECT_FALSE(EmuAdapterFactory::instance()->getWrapper(kMissing));
    EXPECT_FALSE(EmuAdapterFactory::isSupported(kMissing));
    std::string name = "unchanged";
    EXPECT_FALSE(EmuAdapterFactory::getFirstChannelName(kMissing, name));
    EXPECT_FALSE(EmuAdapterFactory::setParameter(kMissing, "root_dir", "/x"));
    GetCapturedStdout();
    EXPECT_EQ(name, "unchanged");
}

// The hook would refuse and leave error code 1. The code stays 0 because the null adapter fails to
// connect first, so the hook is not run.
TEST(EmuAdapterFactoryStaging, MissingPluginWithScriptStillWrapsTheNullAdapter)
{
    const auto script = EmuScript::instance();
    ASSERT_TRUE(script->load("return { onConnect = function() return 'never reached' end }"));
    CaptureStdout();
    const auto adapter = EmuAdapterFactory::getInstance(kMissing, "XDS110", script);
    GetCapturedStdout();
    EXPECT_TRUE(adapter->hasScript());
    EXPECT_FALSE(adapter->connect(true));
    EXPECT_EQ(adapter->getErrorCode(), 0);
}

// The library is found but lacks an export, so the message differs from that of a missing one.
TEST(EmuAdapterFactoryStaging, PluginLackingARequiredExportIsNotUsed)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        CaptureStdout();
        const auto adapter = EmuAdapterFactory::getInstance(kIncomplete, "Dummy");
        const std::string output = GetCapturedStdout();
        // Comparing the whole output also proves that nothing else is printed.
        EXPECT_EQ(output, "Unable to obtain function pointers for adapter DLL: libKxSimEmu.so\n");
        EXPECT_TRUE(dynamic_cast<NullEmuAdapter*>(adapter.get()));
    }
    std::string name = "unchanged";
    CaptureStdout();
    EXPECT_FALSE(EmuAdapterFactory::getFirstChannelName(kIncomplete, name));
    GetCapturedStdout();
    // A failed lookup must leave the caller's name alone.
    EXPECT_EQ(name, "unchanged");
}
