#pragma once

#include "kxemu/emu/sim_emu/SimEmuAdapter.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace sim_emu_test
{

// Adapters are released as hosts release them: through their own destroy.
struct DestroyAdapter
{
    void operator()(SimEmuAdapter* adapter) const { adapter->destroy(); }
};
using Adapter = std::unique_ptr<SimEmuAdapter, DestroyAdapter>;

inline Adapter makeAdapter(const std::string& channel = "sim:")
{
    return Adapter(new SimEmuAdapter(channel));
}

inline std::string readFixture(const std::string& relativePath)
{
    std::ifstream file(std::string(TVX_TEST_DATA_DIR) + "/" + relativePath);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << relativePath;
    return text.str();
}

// The answer of setParameter, which must take the value.
inline void set(EmuPort& adapter, const std::string& key, const std::string& value)
{
    std::string reply;
    ASSERT_TRUE(adapter.setParameter(key, value, reply)) << key << " " << value << ": " << reply;
}

inline unsigned readRegister(EmuPort& adapter, unsigned number)
{
    unsigned value = 0xDEADBEEF;
    EXPECT_TRUE(adapter.readRegister(number, &value));
    return value;
}

inline unsigned short readUnit(EmuPort& adapter, unsigned address)
{
    unsigned short unit = 0xDEAD;
    EXPECT_TRUE(adapter.readMemory(address, &unit, 1));
    return unit;
}

inline void writeUnit(EmuPort& adapter, unsigned address, unsigned short unit)
{
    EXPECT_TRUE(adapter.writeMemory(address, &unit, 1));
}

inline std::string errorText(EmuPort& adapter)
{
    std::string text;
    int detail = -1;
    adapter.getErrorDescription(0, text, &detail);
    EXPECT_EQ(detail, 0);
    return text;
}

// The first state other than `from` that getState reports, polled up to a generous deadline; `from` when
// it never changes.
inline int stateAfter(EmuPort& adapter, int from, std::chrono::seconds deadline = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    int state = adapter.getState();
    while (state == from && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = adapter.getState();
    }
    return state;
}

} // namespace sim_emu_test
