// The guards every emulator plug-in's exports run in: no exception leaves the plug-in.
#include "kxemu/emu/plugin/EmuPluginExports.h"
#include "kxemu/emu/plugin/FailedEmuAdapter.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

TEST(EmuPluginExports, AFailedCreationYieldsAnAdapterWhoseConnectReportsWhy)
{
    // The return type is spelled out because a lambda that just throws would otherwise return
    // void.
    EmuAdapter* adapter = emu_plugin::createAdapter([]() -> EmuAdapter* { throw std::runtime_error("no memory map"); });
    ASSERT_NE(adapter, nullptr);
    EXPECT_FALSE(adapter->connect(false));
    EXPECT_NE(adapter->getErrorCode(), 0);
    std::string text;
    // Starts at a value other than 0, so the check below proves that the call wrote it.
    int detail = 3;
    adapter->getErrorDescription(adapter->getErrorCode(), text, &detail);
    EXPECT_EQ(text, "Unable to create the emulator adapter: no memory map");
    EXPECT_EQ(detail, 0);
    EXPECT_FALSE(adapter->run());
    EXPECT_EQ(adapter->getState(), EmuPort::StateDisconnected);
    adapter->destroy();

    // An int has no what() text, so the description ends without a reason. Passing null for the
    // detail must be accepted too.
    adapter = emu_plugin::createAdapter([]() -> EmuAdapter* { throw 42; });
    ASSERT_NE(adapter, nullptr);
    adapter->getErrorDescription(0, text, nullptr);
    EXPECT_EQ(text, "Unable to create the emulator adapter.");
    adapter->destroy();
}

TEST(EmuPluginExports, ACreationThatSucceedsIsHandedOnAsItIs)
{
    // A FailedEmuAdapter serves here as any ready adapter: the same pointer must come back, not a
    // wrapper or replacement.
    EmuAdapter* made = new FailedEmuAdapter("made");
    EXPECT_EQ(emu_plugin::createAdapter([made] { return made; }), made);
    made->destroy();
}

TEST(EmuPluginExports, AnEntryThatThrowsAnswersFalse)
{
    EXPECT_TRUE(emu_plugin::answer([] { return true; }));
    EXPECT_FALSE(emu_plugin::answer([]() -> bool { throw std::bad_alloc(); }));
    // Neither a standard exception type nor a thrown string literal may get past the guard.
    EXPECT_FALSE(emu_plugin::answer([]() -> bool { throw "text"; }));
}
