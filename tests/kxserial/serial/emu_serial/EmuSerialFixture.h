#pragma once

#include "comm/adapters/SerialAdapterFactory.h"
#include "emu/EmuAdapterHandle.h"
#include "support/FakeProbe.h"

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace emu_serial_test {

using emu_test::FakeProbe;

constexpr std::uint32_t kMailbox = 0x8000;
constexpr int kGenerousMs = 10000;

// One probe held as the engine holds it, and adapters of the real plug-in made through the factory with
// the probe's handle written by the engine's formatter.
class EmuSerialTest : public testing::Test
{
protected:
    EmuSerialTest();
    void TearDown() override;

    // The channel JSON for this probe; `extra` is appended inside the object (for example ,"buffer":[1,2]).
    std::string config(const std::string& extra = "") const;
    boost::shared_ptr<SerialAdapter> makeAdapter(const std::string& channel);
    // An open adapter on the continuous mailbox [kMailbox, length], still passive.
    boost::shared_ptr<SerialAdapter> openContinuous(std::uint32_t length);
    // An open adapter on the stepped mailboxes [send, receive], still passive.
    boost::shared_ptr<SerialAdapter> openStepped(std::uint32_t sendBlock, std::uint32_t receiveBlock);

    FakeProbe& probe() { return *mProbe; }
    // Reads until `count` bytes came or the generous deadline passed.
    static std::vector<char> receive(SerialAdapter& adapter, std::size_t count);
    static std::string errorText(SerialAdapter& adapter);
    // Polls `condition` until it holds or the generous deadline passes.
    static bool waitUntil(const std::function<bool()>& condition);
    std::vector<FakeProbe::Access> writes();

    EmuAdapterHandle mHandle;
    FakeProbe* mProbe;
};

std::vector<char> bytes(const std::string& text);

} // namespace emu_serial_test
