/*
 * Gives the adapter tests a scripted kernel with one CAN device, a temporary folder and helpers to
 * read back calls, errors and traces. A test adjusts the kernel, calls make() to build the adapter
 * on it, and then uses the adapter. The helpers that go through the adapter need make() first.
 */
#pragma once

#include "FakeCanKernel.h"
#include "kxcan/can/socket_can/SocketCanAdapter.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// A SocketCAN adapter on the fake CAN kernel, with a temporary folder for settings and trace files.
class SocketCanFixture : public testing::Test
{
protected:
    SocketCanFixture()
        : folder_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("socket-can-%%%%%%%%"))
    {
        boost::filesystem::create_directories(folder_);
        // can0 runs 500 kbit/s already, so the link is only read.
        auto& device = kernel.netlink.device.emplace();
        device.name = "can0";
        device.index = 7;
        device.bitTiming = {500000, 875, 50, 11, 2, 2, 1, 4};
        // A write would leave the same timing, so the device reports 500 kbit/s either way.
        device.bitTimingAfterWrite = device.bitTiming;
        device.limits = {"fake", 1, 256, 1, 128, 128, 1, 1024, 1};
        device.dataLimits = device.limits;
    }

    ~SocketCanFixture() override
    {
        // The adapter goes before its folder, so that it no longer uses files there. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        adapter.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder_, ignored);
    }

    SocketCanAdapter& make(const std::string& channel = "vcan0", const std::string& settings = "")
    {
        // Stays empty without settings, and then no file is written.
        boost::filesystem::path file;
        if (!settings.empty())
        {
            file = settingsFile();
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the adapter is built.
            std::ofstream(file.string()) << settings;
        }
        adapter = std::make_unique<SocketCanAdapter>(channel, 500000, kernel.system(), file);
        return *adapter;
    }

    // Where make() writes the settings it is given.
    std::string settingsFile() const { return (folder_ / "libKxSocketCan.ini").string(); }

    std::string errorText(int code)
    {
        std::string text;
        // Starts at -1 so that the check for 0 proves the adapter wrote it.
        int output = -1;
        adapter->getErrorDescription(code, text, &output);
        EXPECT_EQ(output, 0);
        return text;
    }

    // The kernel calls since the socket was last made.
    std::vector<std::string> callsOfLastOpen() const
    {
        const auto calls = kernel.calls();
        const auto last = std::find(calls.rbegin(), calls.rend(), "socket");
        // base() points one past the "socket" found from the back, so prev() makes the result
        // begin with it. Without a "socket" the whole list is returned.
        return last == calls.rend() ? calls : std::vector<std::string>(std::prev(last.base()), calls.end());
    }

    std::string tracePath() const { return (folder_ / "trace.log").string(); }

    std::string readTrace() const
    {
        std::ifstream file(tracePath());
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    static boost::shared_ptr<CanMessage> frame(unsigned int id, std::vector<unsigned char> data, bool extended = false)
    {
        auto message = CanMessage::getSharedInstance(id, unsigned(data.size()), extended);
        std::copy(data.begin(), data.end(), message->mData);
        return message;
    }

    // Declared before the adapter, and so destroyed after it.
    canfake::FakeCanKernel kernel;
    std::unique_ptr<SocketCanAdapter> adapter;

private:
    boost::filesystem::path folder_;
};
