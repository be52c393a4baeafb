#pragma once

#include "RecordingProbe.h"

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/boot_rom_loader/ScriptedLoaderFixture.h"

#include <boost/make_shared.hpp>
#include <rapidjson/document.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace emu_kernel_loader_test {

using boot_rom_test::Report;
using E = LoaderEvent::Type;

inline std::string chipOf(const std::string& type, int width)
{
    return R"({"chip":{"architecture":{"type":")" + type + R"(","data_width_bytes":)" + std::to_string(width) + "}}}";
}

// An image of one segment of `count` bytes 0, 1, 2, ... at `address`.
inline boost::shared_ptr<ProgData> image(std::uint32_t address, std::size_t count, int width, std::uint32_t entry = 0)
{
    auto data = boost::make_shared<ProgData>(false, width);
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(data->addSegment(static_cast<int>(address), bytes));
    data->mStartAddress = entry;
    return data;
}

// A flasher loader on the scripted network layer, with a recording probe handed over as the engine hands
// its emulator: by the address of the holder of its shared handle.
template <typename LoaderClass> class EmuKernelLoaderFixture : public boot_rom_test::ScriptedLoaderFixture<LoaderClass>
{
public:
    EmuKernelLoaderFixture() : probe(boost::make_shared<RecordingProbe>()), holder(probe) {}

    void attach()
    {
        ASSERT_TRUE(this->loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&holder)))
            << this->loader->getMessage();
    }

    // Starts the run and lets its one handler run; the run ends within it.
    void run()
    {
        this->start();
        this->settle();
        ASSERT_TRUE(this->finished());
        EXPECT_EQ(this->finalReports(), 1);
        EXPECT_TRUE(this->nothingAfterFinal());
    }

    // The text of the final event's error.
    std::string errorText() const
    {
        const Report& last = this->last();
        rapidjson::Document document;
        document.Parse(last.data.c_str());
        if (!document.IsObject() || !document.HasMember("error"))
            return "<no error: " + last.data + ">";
        return document["error"].GetString();
    }

    bool isLinkError() const
    {
        rapidjson::Document document;
        document.Parse(this->last().data.c_str());
        return document.IsObject() && document.HasMember("link") && document["link"].IsBool() &&
               document["link"].GetBool();
    }

    boost::shared_ptr<RecordingProbe> probe;
    EmuAdapterHandle holder;
};

} // namespace emu_kernel_loader_test
