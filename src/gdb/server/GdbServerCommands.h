#pragma once

#include "emu/EmuPort.h"
#include "gdb/GdbOverSocketIoObject.h"
#include "gdb/GdbTransaction.h"
#include "utils/BlockingBufferWithTimeout.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The GDB server's command processor: answers the packets of every connected debugger, one at a time on an
// I/O thread of its own, acting on the target through the emulator port. It owns the socket server, the
// target's metadata and register table, the breakpoint tables and a log of lines for its owner; it writes
// nothing to the standard streams.
class GdbServerCommands : private boost::noncopyable
{
public:
    struct TargetRegister
    {
        std::uint32_t regnum;
        std::string name;
        std::uint32_t bytes; // 2 or 4
    };

    // The packet size announced to the debugger.
    static constexpr unsigned int kPacketSize = 0x3F0;
    // The most bytes one memory read answers (twice as many hexadecimal digits fit kPacketSize).
    static constexpr unsigned int kMaxReadBytes = 0x1F8;
    static constexpr std::size_t kLogCapacity = 1024;

    GdbServerCommands();
    virtual ~GdbServerCommands();

    // Stores the target's metadata and rebuilds the register table; called before open.
    void setTargetMetadata(const std::string& targetDescription, const std::string& memoryMap,
                           const std::string& targetName, const std::string& configurationName,
                           const std::vector<unsigned short>& trapInstruction, int configuredHardwareBreakpoints);

    // Binds the target without serving (open does it too): the port and how its units travel.
    void attachTarget(boost::shared_ptr<EmuPort> emuPort, bool lauIsWord, bool littleEndian, bool nonIntrusive);
    // Starts serving on host:port; false with lastError() set.
    bool open(const std::string& host, unsigned int port, boost::shared_ptr<EmuPort> emuPort, bool lauIsWord,
              bool littleEndian, bool nonIntrusive);
    // Stops serving at once and removes every breakpoint. Not on the I/O thread.
    void close();
    // Sets close-after-disconnect; returns its previous value.
    bool requestCloseAfterClientDisconnect();
    // Waits until the last session has gone, then shuts down as close does. Not on the I/O thread.
    void closeAfterClientDisconnect();

    // Read from any thread.
    bool isOpen() const { return mOpen.load(); }
    std::size_t sessionCount() const { return mSessionCount.load(); }
    const std::string& lastError() const { return mLastError; }
    // Stops the I/O context from any thread; a later close does the clean-up.
    void interrupt() { mIoContext.stop(); }

    // The completion handler of every packet read; on a processor that is not open the reply is only
    // written into the transaction.
    void handlePacket(const boost::system::error_code& error, boost::shared_ptr<GdbTransaction> transaction);
    // Answers "E01" at once.
    void refuse(boost::shared_ptr<GdbTransaction> transaction);

    // The log for the owner: at most kLogCapacity lines wait; further lines are dropped.
    void log(const std::string& line);
    bool pollLogEntry(std::string& line, unsigned int timeoutMs);
    // "<context>: <the port's last error>." with line breaks blanked and trailing periods removed.
    std::string describeEmulatorError(const std::string& context);
    void logEmulatorError(const std::string& context);

    static bool hexDecode(const std::string& text, std::string& bytes);
    static bool parseHex(std::string text, std::uint32_t& value);
    static void appendByte(std::string& text, std::uint32_t value);
    // Appends the bytes as pairs of lower-case hexadecimal digits, all in one step.
    static void appendHexBytes(std::string& text, const std::uint8_t* bytes, std::size_t count);
    static std::string formatThreadId(std::uint32_t thread);
    bool namesCurrentThread(const std::string& id) const;

    // Registers and the served documents.
    void parseTargetDescription();
    int registerBytes(std::uint32_t regnum) const;
    bool readRegisterValue(std::uint32_t regnum, std::uint64_t& value);
    bool writeRegisterValue(std::uint32_t regnum, std::uint64_t value);
    static void appendRegister(std::string& text, std::uint64_t value, std::uint32_t bytes);
    std::string readAllRegisters();
    bool writeAllRegisters(const std::string& hex);
    // The qXfer reply for the window ("offset,length") of the document; the frame's special bytes in it
    // are escaped.
    static std::string serveXfer(const std::string& document, const std::string& window);

    const std::vector<TargetRegister>& registers() const { return mRegisters; }
    int pcRegister() const { return mPcRegister; }

    // Memory and breakpoints.
    void hideBreakpointsInRead(std::uint32_t start, unsigned short* buffer, std::uint32_t count) const;
    void absorbWriteIntoBreakpoints(std::uint32_t start, unsigned short* buffer, std::uint32_t count);
    bool setSoftwareBreakpoint(std::uint32_t address, std::uint32_t kind);
    bool clearSoftwareBreakpoint(std::uint32_t address);
    bool setZ0Breakpoint(std::uint32_t address, std::uint32_t kind);
    bool clearZ0Breakpoint(std::uint32_t address);
    bool setHardwareBreakpoint(std::uint32_t address, std::set<std::uint32_t>& set);
    bool clearHardwareBreakpoint(std::uint32_t address, std::set<std::uint32_t>& set);
    int numHardwareBreakpoints();
    bool isBreakpointAtPc();
    bool settleTrapHalt();
    bool stepOverTrapAtPc(bool& stepped);
    void removeAllBreakpoints();
    bool stepAndWaitForHalt();

    // Run control and stop replies.
    void noteStop(const std::string& reason);
    void forgetStop();
    std::string stopReply() const;
    // One poll of the pending continue; it sets the poll timer for the next one.
    void doWaitForBreakpoint(const boost::system::error_code& error, boost::shared_ptr<GdbTransaction> transaction);

    // Watchpoints: addresses as the debugger sent them, lengths in addressable units.
    bool setWatchpoint(std::uint32_t address, std::uint32_t length, EmuPort::WatchpointType_t kind);
    bool clearWatchpoint(std::uint32_t address, std::uint32_t length, EmuPort::WatchpointType_t kind);
    // Comparators the set watchpoints take, by the port's cost of each kind.
    int watchpointComparators();
    bool watchpointFired();
    static std::string watchpointKindName(EmuPort::WatchpointType_t kind);

    // Monitor commands and status reports.
    static bool tokenizeRemoteCommandString(const std::string& text, std::vector<std::string>& words);
    std::string getStatusString();
    std::string getStatusJson();
    std::string getStateName();

private:
    using SavedWords = std::vector<unsigned short>;
    using WatchpointKey = std::pair<std::uint32_t, std::uint32_t>; // address, length in units

    // What the probe reported when a watchpoint stop was noted.
    struct WatchpointHit
    {
        EmuPort::WatchpointType_t kind = EmuPort::WriteWatch;
        std::uint32_t address = 0;
        std::uint32_t pc = 0;
        bool pcKnown = false;
    };

    // Replies through the server when open.
    void reply(const boost::shared_ptr<GdbTransaction>& transaction, std::string text);
    void rearm();
    void noteNewSession(const std::string& id);
    void handleDisconnect(const boost::shared_ptr<GdbTransaction>& transaction);
    // Steps 4 and 5 of dispatch: false when the packet was refused.
    bool rewriteRunPacket(const boost::shared_ptr<GdbTransaction>& transaction);
    std::string answerFromTable(const boost::shared_ptr<GdbTransaction>& transaction);
    std::string answerBreakpoint(const std::string& packet);
    std::string answerWatchpoint(bool set, EmuPort::WatchpointType_t kind, std::uint32_t address,
                                 std::uint32_t byteLength);
    std::string answerMemoryRead(const std::string& packet);
    std::string answerMemoryWriteHex(const std::string& packet);
    std::string answerMemoryWriteBinary(const std::string& packet);
    // The units a write of `length` bytes covers; false when the length does not suit the target.
    bool unitsToWrite(std::uint32_t length, std::uint32_t& units) const;
    std::string writeUnits(std::uint32_t address, std::vector<unsigned short>& units);
    std::string answerFeatures(const std::string& packet);
    std::string answerMemoryMap(const std::string& packet);
    std::string answerReadRegister(const std::string& packet);
    std::string answerWriteRegister(const std::string& packet);
    std::string answerWriteAllRegisters(const std::string& packet);
    void shutDown();

    // The port, or one that touches nothing when there is none.
    EmuPort& target();
    // Run control: a continue answers later, through polling or an interrupt.
    void startContinue(const boost::shared_ptr<GdbTransaction>& transaction);
    void startPolling(const boost::shared_ptr<GdbTransaction>& transaction);
    void interruptTarget();
    std::string answerStep();
    std::string answerStopQuery() const;
    std::size_t watchpointCount() const;
    // Monitor commands: the console text goes out first, then "OK" or "E01".
    std::string answerMonitor(const boost::shared_ptr<GdbTransaction>& transaction);
    bool runMonitorCommand(const std::vector<std::string>& words, std::string& console);
    bool monitorResume(std::string& console);
    // Steps off a trap at the PC, then runs (free of debug control when asked); false with the console text.
    bool startMonitorRun(bool freeRunning, std::string& console);
    bool monitorSet(const std::vector<std::string>& words, std::string& console);
    void sendConsoleOutput(const boost::shared_ptr<GdbTransaction>& transaction, const std::string& text);

    boost::shared_ptr<EmuPort> mPort;
    bool mLauIsWord = false;
    bool mLittleEndian = false;
    bool mNonIntrusive = false;
    std::uint32_t mCurrentThread = 1;
    std::string mLastError;
    boost::asio::io_context mIoContext;
    GdbSocketIoObject mServer;
    boost::asio::deadline_timer mPollTimer;
    boost::thread mIoThread;
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mCloseAfterDisconnect{false};
    std::set<std::string> mSessions;
    std::atomic<std::size_t> mSessionCount{0};
    BlockingBufferWithTimeout<boost::shared_ptr<std::string>, kLogCapacity> mLog;

    std::string mTargetDescription;
    std::string mMemoryMap;
    std::string mTargetName;
    std::string mConfigurationName;
    std::vector<TargetRegister> mRegisters;
    std::map<std::uint32_t, std::uint32_t> mRegisterWidths;
    std::map<std::uint32_t, std::string> mPairedRegisters;
    int mPcRegister = -1;
    std::vector<unsigned short> mTrapInstruction;
    std::map<std::uint32_t, SavedWords> mSoftwareBreakpoints;
    int mConfiguredHardwareBreakpoints = 0;
    std::set<std::uint32_t> mHardwareBreakpoints;
    std::set<std::uint32_t> mHardwareBreakpointsForZ0;
    std::map<EmuPort::WatchpointType_t, std::set<WatchpointKey>> mWatchpoints;
    std::string mLastStop;
    WatchpointHit mWatchpointHit;
    boost::shared_ptr<GdbTransaction> mPendingContinue;
};
