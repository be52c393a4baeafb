#pragma once

#include "ChildProcess.h"
#include "GdbRawClient.h"
#include "ScriptedEmuPort.h"
#include "emu/EmuAdapterFactory.h"
#include "gdb/server/GdbServerCommands.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gdb_commands_test
{

// A description of registers "r0" (16 bits), "PC" (32 bits) and "acc" (32 bits) at regnums 0, 1 and 2.
inline const std::string kSmallDescription =
    R"(<?xml version="1.0"?><target><feature name="core">)"
    R"(<reg name="r0" regnum="0" bitsize="16"/><reg name="PC" regnum="1" bitsize="32"/>)"
    R"(<reg name="acc" regnum="2" bitsize="32"/></feature></target>)";

// Everything the processor logged so far, drained.
inline std::vector<std::string> drainLog(GdbServerCommands& commands)
{
    std::vector<std::string> lines;
    std::string line;
    while (commands.pollLogEntry(line, 0))
        lines.push_back(line);
    return lines;
}

// Waits, with generous patience, until the condition holds.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The text as pairs of lowercase hexadecimal digits, as qRcmd carries a command.
inline std::string hexOf(const std::string& text)
{
    std::string hex;
    for (const char byte : text)
        GdbServerCommands::appendByte(hex, static_cast<unsigned char>(byte));
    return hex;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    for (const auto& each : lines)
    {
        if (each == line)
            return true;
    }
    return false;
}

// The processor driven directly, without sockets: each packet is handed to handlePacket as a read of
// session "s1" would deliver it, and the reply is read from the transaction.
class GdbCommandsTest : public ::testing::Test
{
protected:
    // Session "s1" has been seen, so the tests' logs hold only what their packets leave.
    GdbCommandsTest()
    {
        attach(true);
        ask("qC");
        log();
    }

    // Binds the scripted port; the target is never halted by the processor itself (non-intrusive).
    void attach(bool lauIsWord, bool littleEndian = true)
    {
        commands.attachTarget(port, lauIsWord, littleEndian, true);
    }

    void describe(const std::string& description, const std::string& memoryMap = "",
                  std::vector<unsigned short> trap = {})
    {
        commands.setTargetMetadata(description, memoryMap, "target", "configuration", trap, 0);
    }

    std::string ask(const std::string& packet, const std::string& session = "s1")
    {
        auto transaction = GdbTransaction::getSharedInstance(packet, nullptr, session);
        transaction->reply = "<no reply>";
        commands.handlePacket({}, transaction);
        return transaction->reply;
    }

    std::vector<std::string> log() { return drainLog(commands); }

    boost::shared_ptr<ScriptedEmuPort> port = boost::make_shared<ScriptedEmuPort>();
    GdbServerCommands commands;
};

// The simulated target through the emulator factory, as the server program makes it.
inline boost::shared_ptr<EmuAdapter> simulatedTarget(const std::string& channel)
{
    auto adapter = EmuAdapterFactory::getInstance(EmuAdapterFactory::SimEmu, channel);
    EXPECT_TRUE(adapter->connect(false));
    return adapter;
}

// A chip of 16-bit units whose flash sector is [0x8000, 0x8fff], with its program counter at regnum 1.
inline const std::string kWordChip =
    R"(sim:{"chip":{"architecture":{"data_width_bytes":2},)"
    R"("memory":{"flash":{"banks":[{"sectors":[{"range":[32768,36863]}]}]}}},"pc_register":1})";
// A chip of byte units.
inline const std::string kByteChip = R"(sim:{"chip":{"architecture":{"data_width_bytes":1}},"pc_register":1})";

inline std::string peek(EmuPort& port, unsigned address)
{
    std::string value;
    char key[32];
    std::snprintf(key, sizeof key, "sim-peek:%x", address);
    EXPECT_TRUE(port.getInfo(key, value));
    return value;
}

inline std::string simInfo(EmuPort& port, const std::string& key)
{
    std::string value;
    EXPECT_TRUE(port.getInfo(key, value)) << key;
    return value;
}

// A client that speaks to an open processor without acknowledgements.
class GdbClientSession
{
public:
    explicit GdbClientSession(unsigned short port) : mClient(port)
    {
        EXPECT_TRUE(mClient.connected());
    }

    // Sends the packet (its bytes as given) and returns the payload of the next reply.
    std::string ask(const std::string& packet)
    {
        send(packet);
        return nextReply();
    }

    void send(const std::string& packet) { mClient.send(gdbClientFrame(packet)); }

    // The payload of the next reply frame, acknowledged while acknowledgements are on; "<none>" if none came.
    std::string nextReply()
    {
        const auto frame = mClient.readThrough("#");
        if (!frame)
            return "<none>";
        mClient.read(2);
        const auto dollar = frame->find('$');
        if (dollar == std::string::npos)
            return "<none>";
        if (mAcknowledging)
            mClient.send("+");
        return frame->substr(dollar + 1, frame->size() - dollar - 2);
    }

    // A monitor command's console output (decoded, and the size of each piece) and its final reply.
    struct Monitor
    {
        std::string console;
        std::vector<std::size_t> pieces;
        std::string reply;
    };

    Monitor monitor(const std::string& command) { return monitorRaw("qRcmd," + hexOf(command)); }

    Monitor monitorRaw(const std::string& packet)
    {
        Monitor result;
        send(packet);
        for (;;)
        {
            const std::string payload = nextReply();
            if (payload.empty() || payload[0] != 'O' || payload == "OK")
            {
                result.reply = payload;
                return result;
            }
            std::string bytes;
            EXPECT_TRUE(GdbServerCommands::hexDecode(payload.substr(1), bytes)) << payload;
            result.console += bytes;
            result.pieces.push_back(bytes.size());
        }
    }

    void stopAcknowledging()
    {
        EXPECT_EQ(ask("QStartNoAckMode"), "OK");
        mAcknowledging = false;
    }

    // Ends the connection after a stray '+', which the server reads and ignores. ThreadSanitizer sees no
    // ordering in the end of a stream, only in bytes read: the '+' makes whatever this thread did to the
    // target before happen-before the processor's clean-up when the session ends.
    void leave()
    {
        mClient.send("+");
        mClient.close();
    }

    GdbRawClient& raw() { return mClient; }

private:
    GdbRawClient mClient;
    bool mAcknowledging = true;
};

// A processor open on a reserved loopback port.
class GdbOpenCommandsTest : public ::testing::Test
{
protected:
    void TearDown() override { commands.close(); }

    void open(boost::shared_ptr<EmuPort> target, bool lauIsWord, bool nonIntrusive = false)
    {
        ASSERT_TRUE(commands.open("127.0.0.1", reservation.port(), std::move(target), lauIsWord, true, nonIntrusive))
            << commands.lastError();
    }

    std::unique_ptr<GdbClientSession> connect()
    {
        return std::make_unique<GdbClientSession>(reservation.port());
    }

    // Waits, with generous patience, until the log has shown a line beginning with `prefix`; every line
    // drained on the way is kept in `seen`.
    bool waitForLogLine(const std::string& prefix)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string line;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (commands.pollLogEntry(line, 100))
            {
                seen.push_back(line);
                if (line.rfind(prefix, 0) == 0)
                    return true;
            }
        }
        return false;
    }

    // Waits until the processor's session count equals `count`.
    bool waitForSessions(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (commands.sessionCount() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return commands.sessionCount() == count;
    }

    PortReservation reservation;
    GdbServerCommands commands;
    std::vector<std::string> seen;
};

} // namespace gdb_commands_test
