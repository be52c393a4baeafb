#pragma once

#include "emu/EmuAdapterFactory.h"
#include "utils/PluginLibrary.h"

#include <gtest/gtest.h>

#include <string>

// Reaches the counters of a test emulator plug-in that the factory loaded (same path, same loaded object).
namespace emu_test {

// Type 0: the complete test plug-in (libKxTemplateEmu.so); type 2: the same without registerStatusCallback.
constexpr auto kFull = EmuAdapterFactory::TemplateEmu;
constexpr auto kNoStatusCallback = EmuAdapterFactory::SeggerEmu;

class PluginCounters
{
public:
    explicit PluginCounters(EmuAdapterFactory::EmuAdapterType type)
    {
        EXPECT_TRUE(EmuAdapterFactory::isSupported(type));
        EXPECT_TRUE(mLibrary.open(EmuAdapterFactory::fileName(type))) << mLibrary.errorText();
    }
    ~PluginCounters() { mLibrary.close(); }

    int operator()(const char* operation) const
    {
        const auto count = mLibrary.function<int (*)(const char*)>("testCount");
        return count ? count(operation) : -1000;
    }

private:
    PluginLibrary mLibrary;
};

// Restores the plug-in's settings, then applies name=value pairs.
inline void configure(EmuAdapterFactory::EmuAdapterType type, std::initializer_list<std::pair<const char*, const char*>> settings)
{
    ASSERT_TRUE(EmuAdapterFactory::setParameter(type, "defaults", ""));
    for (const auto& [name, value] : settings)
        ASSERT_TRUE(EmuAdapterFactory::setParameter(type, name, value)) << name;
}

} // namespace emu_test
