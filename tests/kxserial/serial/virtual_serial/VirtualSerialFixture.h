#pragma once

#include "kxserial/serial/virtual_serial/VirtualSerialAdapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace virtual_serial_test {

constexpr int kGenerousMs = 10000;
// Long enough for the line to have moved bytes that were going to arrive.
constexpr unsigned int kQuietMs = 200;

struct Destroy
{
    void operator()(VirtualSerialAdapter* adapter) const { adapter->destroy(); }
};
using Adapter = std::unique_ptr<VirtualSerialAdapter, Destroy>;

inline Adapter makeOpen(const std::string& name)
{
    Adapter adapter(new VirtualSerialAdapter(name, 0));
    EXPECT_TRUE(adapter->open());
    return adapter;
}

inline std::vector<char> bytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

// Reads until `count` bytes came or the generous deadline passed.
inline std::vector<char> receive(SerialAdapter& adapter, std::size_t count)
{
    std::vector<char> data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (data.size() < count && std::chrono::steady_clock::now() < deadline)
        adapter.getReceived(data, static_cast<unsigned short>(count - data.size()), 100);
    return data;
}

// Reads until the bytes end with `tail` or the generous deadline passed. An adapter that opens while
// earlier bytes are still on their way may receive their rest first.
inline std::vector<char> receiveThrough(SerialAdapter& adapter, const std::vector<char>& tail)
{
    std::vector<char> data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    const auto endsWithTail = [&] {
        return data.size() >= tail.size() && std::equal(tail.begin(), tail.end(), data.end() - tail.size());
    };
    while (!endsWithTail() && std::chrono::steady_clock::now() < deadline)
        adapter.getReceived(data, 1, 100);
    return data;
}

inline bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace virtual_serial_test
