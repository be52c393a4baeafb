#pragma once

#include "tvx-gdb/GdbInstructions.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ChipDef;
class GdbFlashBlocks;
class ProgData;

// The tool's session with one GDB server at "host:port": it owns the I/O thread on which every network
// completion runs, connects through the socket serial adapter, agrees on packet size and acknowledgements,
// and offers blocking operations. While a continue is outstanding the first connection waits for its stop
// reply, so requests go over a second connection to the same server, dropped by the first request after
// the stop. One caller thread uses a session; close() must not run on the I/O thread.
class GdbClient
{
public:
    using Clock = std::chrono::steady_clock;

    // The thread-local name of the session's I/O thread.
    static constexpr const char* kIoThreadName = "GdbClient IoService";
    static constexpr unsigned int kRequestTimeoutMs = 15000;
    static constexpr unsigned int kCommandTimeoutMs = 5000;

    GdbClient(std::string address, bool littleEndian, int lauSize);
    GdbClient(const GdbClient&) = delete;
    GdbClient& operator=(const GdbClient&) = delete;
    // Releases the members without closing: the owner calls close() first.
    ~GdbClient();

    // Starts the I/O thread, connects and negotiates. False when the server cannot be reached or does not
    // answer "qSupported"; the session is closed then. Called once per session.
    bool open();
    // Cancels both connections, lets the I/O thread run out and joins it. On the I/O thread the join throws
    // boost::thread_resource_error.
    void close();
    // The connection for the next request (the second one while a continue is outstanding).
    bool getInstructionsChannel(boost::shared_ptr<GdbInstructions>& channel);
    // The I/O context every completion runs on.
    boost::asio::io_context& getIoContext() { return mIoContext; }

    // Latches a stop requested by the user for the whole process; safe in a signal handler.
    static void requestInterrupt();
    static bool isInterruptRequested();

    bool isRunning() const { return mRunning.load(); }
    bool isOutOfStep() const;
    // Whether the last continue that ended did so with a good stop reply.
    bool lastRunStopped() const { return mStopOk.load(); }
    // Starts a continue without waiting; true at once when one is outstanding already.
    bool asyncCont();
    // The continue's end, on the I/O thread.
    void asyncContinueIndication(bool ok);
    // Waits for the outstanding continue to end; false at the deadline or, with `honourInterrupt`, once an
    // interrupt was requested (the target still runs then).
    bool waitForRunEnd(Clock::time_point deadline, bool honourInterrupt);
    // Continues and waits (0: no limit); true only for a good stop reply.
    bool cont(unsigned int timeoutMs);
    // Sends the interrupt byte; with a continue outstanding, true once it ends within 1 s.
    bool interrupt();

    bool getSupported();
    bool startNoAckMode(std::string& reply);
    bool restart();
    bool step();
    bool remoteCommand(const std::string& command, std::string& output);
    bool setBreakpoint(unsigned int address);
    bool clearBreakpoint(unsigned int address);
    // `supported` false when the server does not know the watchpoint type (an empty reply).
    bool setWatchpoint(unsigned int address, unsigned int length, unsigned int type, bool& supported);
    bool clearWatchpoint(unsigned int address, unsigned int length, unsigned int type);
    bool readObject(const std::string& object, const std::string& annex, std::string& data);
    bool setThreadForGeneralOps(unsigned short thread);

    // The server's target description, read once per session (a failure is not cached).
    bool readTargetDescription(std::string& xml);
    // The description's "architecture"; empty when there is none.
    std::string getTargetArchitecture();
    // 141 for "tms320c28xx", 146 for "tms320c29xx", else 0.
    std::uint16_t getTargetElfMachine();
    // 0 for an unknown architecture, 2 for "tms320c28xx", else 1.
    int getTargetLauInBytes();

    // Memory at target addresses in addressable units, moved in pieces sized from the server's packet size;
    // every piece is one request, and a stop requested by the user ends the transfer before the next
    // piece ("Interrupted (Ctrl-C)."). A failure leaves the pieces moved before it.
    bool readMemory(unsigned int address, unsigned long count, std::vector<std::uint8_t>& bytes);
    // `rawData`: "X" requests, else "M".
    bool writeMemory(unsigned int address, std::vector<std::uint8_t> bytes, bool rawData);
    // 16- and 32-bit values in the target's byte order, written with "M" requests.
    bool readMemory(unsigned int address, unsigned long count, std::vector<std::uint16_t>& words);
    bool writeMemory(unsigned int address, std::vector<std::uint16_t> words);
    bool readMemory(unsigned int address, unsigned long count, std::vector<std::uint32_t>& values);
    bool writeMemory(unsigned int address, std::vector<std::uint32_t> values);

    // Register `number` as a value of the target's byte order; false when the reply holds more than
    // `maxBytes` bytes (at most 8 are taken).
    bool readRegisterValue(unsigned int number, unsigned long& value, unsigned long maxBytes);
    bool readRegister(unsigned int number, unsigned int& value);
    bool readRegister(unsigned int number, unsigned long& value);
    // The low `count` bytes (1 to 8) of `value`.
    bool writeRegister(unsigned int number, unsigned long value, unsigned int count);
    bool writeRegister(unsigned int number, unsigned int value);
    // Register names to numbers and numbers to widths in bits (0: unknown), from the target description,
    // built on first use once per session, also when that build found nothing.
    const std::map<std::string, unsigned int>& getRegisterMap();
    unsigned int getRegisterBits(unsigned int number);
    void loadRegisterMap();

    // An image file as the loading reads it: object files and TI boot tables by the image model's choice,
    // and a ".hex" file in Intel hex (its first visible character a colon) with this byte order and unit size.
    static boost::shared_ptr<ProgData> readImageFile(const boost::filesystem::path& path, bool littleEndian,
                                                     int lauSize, std::string& error);
    // An image file of any supported format written as memory in 32-byte "X" blocks. `entry` gets the
    // image's entry address once the file is read, whatever follows.
    bool loadBinary(boost::filesystem::path path, unsigned int& entry);
    // The same through the flash requests where the image touches the chip's flash: the sectors checked,
    // the blocks the image touches erased (the chip's erase blocks, from the same memory map), the whole
    // image written with "vFlashWrite" and the sequence ended with "vFlashDone".
    bool loadBinary(boost::filesystem::path path, const ChipDef& chip, const GdbFlashBlocks& eraseBlocks,
                    unsigned int& entry);
    // One flash request each; true when the server answers "OK".
    bool flashErase(unsigned int address, unsigned int length);
    bool flashWrite(unsigned int address, std::vector<std::uint8_t> bytes);
    bool flashDone();

    // The target's byte order and addressable unit in bytes, as given; the tool may change lauSize.
    bool littleEndian;
    int lauSize;
    // The text of the last failure described in words.
    std::string lastError;
    // Where the last memory write stopped: the address of the piece that failed (its start address when the
    // first did), or the address after the last unit once all went.
    unsigned int writeStopAddress = 0;

private:
    // A new connection to `mAddress`; empty when the server cannot be reached.
    boost::shared_ptr<GdbInstructions> connect();
    // Writes the image's 32-byte blocks as memory ("X").
    bool writeImageAsMemory(const ProgData& image);

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // First, so that it outlives the connections, whose bridges belong to it.
    boost::asio::io_context mIoContext;
    std::optional<WorkGuard> mWorkGuard;
    boost::shared_ptr<GdbInstructions> mPrimaryChannel;
    boost::shared_ptr<GdbInstructions> mSecondaryChannel;
    boost::thread mIoThread;
    std::string mAddress;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStopOk{false};
    std::mutex mStateMutex;
    std::condition_variable mRunEnded;
    std::string mTargetDescription;
    bool mTargetDescriptionRead = false;
    std::map<std::string, unsigned int> mRegisterNumbers;
    std::map<unsigned int, unsigned int> mRegisterBits;
    bool mRegisterMapLoaded = false;
};

// The name the I/O thread of a session gave itself ("GdbClient IoService"); empty on other threads.
const std::string& gdbClientThreadName();
