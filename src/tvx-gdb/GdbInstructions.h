#pragma once

#include "comm/packet/PacketAdapter.h"
#include "tvx-gdb/GdbReplyText.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

// The GDB client's requests over one connection: each operation sends one request text through the packet
// adapter, waits for its confirmation and, where it has one, its reply, and checks the reply. Every call but
// asyncContinue blocks and must not be made on the adapter's I/O thread.
//
// Once a confirmation or a reply goes missing the connection is out of step (requests and replies can no
// longer be paired): from then on every request fails at once without being sent.
class GdbInstructions
{
public:
    static constexpr unsigned int kDefaultTimeoutMs = 15000;
    // The largest chunk one qXfer read asks for.
    static constexpr unsigned int kObjectChunk = 0x800;

    // `maxObjectBytes` bounds one object read through qXfer.
    explicit GdbInstructions(boost::shared_ptr<PacketAdapter> adapter,
                             std::size_t maxObjectBytes = gdbreply::kMaxObjectBytes);
    virtual ~GdbInstructions() = default;

    // Ends every outstanding transfer of the connection.
    void cancel();
    // The interrupt byte, at once and outside any packet, even while a continue waits.
    void interrupt();

    // A request without a reply: true once it is confirmed.
    bool sendRequest(const std::string& request);
    // True when a non-empty reply came in time; `reply` gets it (empty when it was lost) and stays untouched
    // when the request failed before a reply was awaited. `timeoutMs` 0: no limit.
    bool sendRequestAndWaitForResponse(const std::string& request, std::string& reply, unsigned int timeoutMs);

    // Sends "c" and returns once it is confirmed; the stop reply goes to `onStop` later, on the I/O thread
    // (true for a reply that is neither empty nor "E01"). On false `onStop` is never called.
    bool asyncContinue(unsigned int timeoutMs, boost::function<void(bool)> onStop);

    bool getSupported();
    bool startNoAckMode(std::string& reply);
    bool restart();
    bool step();
    // The console text the server sent before its final reply goes to `output` whatever the result.
    bool remoteCommand(const std::string& command, std::string& output, unsigned int timeoutMs);
    bool readObject(const std::string& object, const std::string& annex, std::string& data);
    bool readMemory(unsigned int address, unsigned long count, std::vector<std::uint8_t>& bytes);
    bool writeMemory(unsigned int address, const std::vector<std::uint8_t>& bytes);
    bool writeMemoryX(unsigned int address, const std::vector<std::uint8_t>& bytes);
    bool readRegister(unsigned int number, std::vector<std::uint8_t>& bytes);
    bool writeRegister(unsigned int number, const std::vector<std::uint8_t>& bytes);
    bool flashErase(unsigned int address, unsigned int length, unsigned int timeoutMs);
    bool flashWrite(unsigned int address, const std::vector<std::uint8_t>& bytes, unsigned int timeoutMs);
    bool flashDone(unsigned int timeoutMs);
    bool setThreadForGeneralOps(unsigned short thread);
    bool setBreakpoint(unsigned int address, unsigned int kind, unsigned int timeoutMs);
    bool clearBreakpoint(unsigned int address, unsigned int kind, unsigned int timeoutMs);
    // True for any non-empty reply; the caller judges `reply` (empty: the server lacks the type).
    bool changeWatchpoint(bool insert, unsigned int type, unsigned int address, unsigned int length,
                          std::string& reply, unsigned int timeoutMs);

    // The largest packet the server takes, in bytes: 1008 until its "qSupported" reply names one.
    unsigned int getMaxPacketSize() const { return mMaxPacketSize; }
    bool isOutOfStep() const { return mOutOfStep.load(); }

private:
    using Packet = boost::shared_ptr<PacketDataUnit>;

    // Puts the unit to the adapter; the future tells whether it was confirmed.
    std::future<bool> put(const Packet& unit);
    bool requestOk(const std::string& request, unsigned int timeoutMs);
    void confirmationHandler(const boost::system::error_code& code, const Packet& unit,
                             const std::shared_ptr<std::promise<bool>>& slot);
    void indicationHandler(const boost::system::error_code& code, const Packet& unit,
                           const std::shared_ptr<std::promise<std::string>>& slot);
    void asyncContinueIndicationHandler(const boost::system::error_code& code, const Packet& unit,
                                        const boost::function<void(bool)>& onStop);

    boost::shared_ptr<PacketAdapter> mPacketAdapter;
    std::size_t mMaxObjectBytes;
    unsigned int mMaxPacketSize = 1008;
    std::atomic<bool> mOutOfStep{false};
};
