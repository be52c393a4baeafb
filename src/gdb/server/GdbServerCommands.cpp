// The processor's lifecycle and the first steps of every packet: errors, sessions, their ends, and the
// rewriting of continue and step packets before the packet table answers.
#include "gdb/server/GdbServerCommands.h"

#include "emu/NullEmuAdapter.h"
#include "utils/ThreadName.h"

#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include <utility>

namespace
{
// Opens and closes the server and takes each packet through its first stages on one I/O thread. A
// read is armed by rearm, handlePacket completes it, and each path that keeps serving arms the
// next read exactly once. Sessions are recognised by the id on their packets, and an empty request
// marks a session's end. Both ways of closing join the I/O thread before shutDown touches the
// timer and the tables, which have no lock of their own.
const char* const kIoThreadName = "GdbServerCommands IoService";
} // namespace

GdbServerCommands::GdbServerCommands() : mServer(mIoContext), mPollTimer(mIoContext) {}

GdbServerCommands::~GdbServerCommands()
{
    boost::system::error_code ignored;
    mPollTimer.cancel(ignored);
    // The thread is still joinable only if no close has joined it. The context is stopped first,
    // since a waiting packet read would otherwise keep run, and so the join, from ending.
    if (mIoThread.joinable())
    {
        mIoContext.stop();
        mIoThread.join();
    }
}

void GdbServerCommands::attachTarget(boost::shared_ptr<EmuPort> emuPort, bool lauIsWord, bool littleEndian,
                                     bool nonIntrusive)
{
    mPort = std::move(emuPort);
    mLauIsWord = lauIsWord;
    mLittleEndian = littleEndian;
    mNonIntrusive = nonIntrusive;
}

EmuPort& GdbServerCommands::target()
{
    // Built on the first call and shared by all processors that have no port.
    static NullEmuAdapter none;
    return mPort ? *mPort : static_cast<EmuPort&>(none);
}

bool GdbServerCommands::open(const std::string& host, unsigned int port, boost::shared_ptr<EmuPort> emuPort,
                             bool lauIsWord, bool littleEndian, bool nonIntrusive)
{
    // Checked before the socket opens or the target is touched, so a refusal leaves both as they
    // were.
    if (lauIsWord && !littleEndian)
    {
        mLastError = "Only LE supported for 16-bit LAU.";
        return false;
    }
    auto& server = *mServer.get_implementation();
    if (!server.open(host, port))
    {
        mLastError = (boost::format("Unable to start server on %1%:%2%. %3%") % host % port % server.errorString()).str();
        return false;
    }
    attachTarget(std::move(emuPort), lauIsWord, littleEndian, nonIntrusive);
    if (!mNonIntrusive && mPort)
        mPort->halt();
    // Must be set before rearm, which does nothing on a closed processor. Without a queued read,
    // run would soon be out of work and the thread would end.
    mOpen = true;
    mCloseAfterDisconnect = false;
    boost::asio::post(mIoContext, [] { nameCurrentThread(kIoThreadName, LongThreadName::Offered); });
    rearm();
    mIoThread = boost::thread([this] { mIoContext.run(); });
    log((boost::format("Server ready on %1%:%2%") % host % port).str());
    return true;
}

void GdbServerCommands::close()
{
    if (!mOpen)
        return;
    mServer.get_implementation()->close();
    mIoContext.stop();
    mIoThread.join();
    shutDown();
}

void GdbServerCommands::closeAfterClientDisconnect()
{
    if (!mOpen)
        return;
    // The flag makes handleDisconnect skip rearm after the last session. The context then runs out
    // of work, run returns and the join completes; the server socket is closed only after that.
    mCloseAfterDisconnect = true;
    mIoThread.join();
    mServer.get_implementation()->close();
    shutDown();
}

// After the I/O thread has ended: nothing else touches the timer or the tables now.
void GdbServerCommands::shutDown()
{
    boost::system::error_code ignored;
    mPollTimer.cancel(ignored);
    // A stopped or exhausted context returns from run at once until it is restarted, so a later
    // open depends on this.
    mIoContext.restart();
    removeAllBreakpoints();
    mPendingContinue.reset();
    mSessions.clear();
    mSessionCount = 0;
    mOpen = false;
}

bool GdbServerCommands::requestCloseAfterClientDisconnect()
{
    return mCloseAfterDisconnect.exchange(true);
}

void GdbServerCommands::rearm()
{
    if (!mOpen)
        return;
    // The handler holds a plain pointer to this object, which is why the destructor joins the
    // thread first.
    mServer.get_service().asyncGetPacket(mServer.get_implementation(),
                                         [this](const boost::system::error_code& error,
                                                boost::shared_ptr<GdbTransaction> transaction)
                                         { handlePacket(error, std::move(transaction)); });
}

void GdbServerCommands::reply(const boost::shared_ptr<GdbTransaction>& transaction, std::string text)
{
    transaction->reply = std::move(text);
    if (mOpen)
        mServer.putPacket(transaction, 0);
}

// Arms the next read itself, so callers return straight after it; a second rearm would leave two
// reads waiting.
void GdbServerCommands::refuse(boost::shared_ptr<GdbTransaction> transaction)
{
    reply(transaction, "E01");
    rearm();
}

void GdbServerCommands::noteNewSession(const std::string& id)
{
    log("New connection (id=" + id + ")");
    mSessions.insert(id);
    mSessionCount = mSessions.size();
    // Only the first session halts the target; a debugger joining others leaves it as it is.
    if (mSessions.size() != 1 || mNonIntrusive || !mPort)
        return;
    // Read before the halt, because afterwards it could no longer show that the target had been
    // running.
    const int state = mPort->getState();
    mPort->halt();
    if (state == EmuPort::StateRunning || state == EmuPort::StateFreeRunning)
        log("Target halted for the new session (intrusive attach).");
}

void GdbServerCommands::handleDisconnect(const boost::shared_ptr<GdbTransaction>& transaction)
{
    log("Disconnect (id=" + transaction->sessionId + ")");
    mSessions.erase(transaction->sessionId);
    mSessionCount = mSessions.size();
    boost::system::error_code ignored;
    // A continue started by another session stays pending; only the leaving session's own is
    // dropped.
    if (mPendingContinue && mPendingContinue->sessionId == transaction->sessionId)
    {
        mPollTimer.cancel(ignored);
        mPendingContinue.reset();
    }
    if (mSessions.empty())
    {
        mPollTimer.cancel(ignored);
        removeAllBreakpoints();
        mPendingContinue.reset();
    }
    if (!mOpen || (mCloseAfterDisconnect && mSessions.empty()))
        return;
    rearm();
}

// Reduces run packets to a bare "c" or "s" in place. "vCont;s:1" becomes "s" if 1 names the
// current thread, and "C05;1000" sets the PC to 0x1000 and becomes "c". Other packets pass
// unchanged, and false means the caller must refuse.
bool GdbServerCommands::rewriteRunPacket(const boost::shared_ptr<GdbTransaction>& transaction)
{
    std::string& packet = transaction->request;
    if (packet.rfind("vCont;", 0) == 0)
    {
        // Only the first action counts: "vCont;c:1;s" yields "c:1". With no second semicolon the
        // count is huge and substr clamps it to the end.
        const std::string action = packet.substr(6, packet.find(';', 6) - 6);
        const auto colon = action.find(':');
        if (colon != std::string::npos && !namesCurrentThread(action.substr(colon + 1)))
            return false;
        const char letter = packet.size() > 6 ? packet[6] : '\0';
        if (letter == 'c' || letter == 'C')
            packet = "c";
        else if (letter == 's' || letter == 'S')
            packet = "s";
    }
    const char first = packet.empty() ? '\0' : packet[0];
    if (packet.size() < 2 || (first != 'c' && first != 'C' && first != 's' && first != 'S'))
        return true;
    std::string address;
    if (first == 'C' || first == 'S')
    {
        const auto semicolon = packet.find(';');
        std::uint32_t signal = 0;
        // The signal must be valid hexadecimal but is not delivered to the target. In "C05;1000"
        // the semicolon is at 3, so two characters, "05", are taken.
        if (!parseHex(packet.substr(1, semicolon == std::string::npos ? std::string::npos : semicolon - 1), signal))
            return false;
        if (semicolon != std::string::npos)
            address = packet.substr(semicolon + 1);
    }
    else
        address = packet.substr(1);
    if (!address.empty())
    {
        std::uint32_t pc = 0;
        // While any continue is pending the PC must not be moved, so a packet with an address is
        // refused then.
        if (mPendingContinue || mPcRegister < 0 || !parseHex(address, pc) ||
            !writeRegisterValue(static_cast<std::uint32_t>(mPcRegister), pc))
            return false;
    }
    packet = (first == 'c' || first == 'C') ? "c" : "s";
    return true;
}

void GdbServerCommands::handlePacket(const boost::system::error_code& error,
                                     boost::shared_ptr<GdbTransaction> transaction)
{
    // No read is armed after an error, so this ends the chain of reads.
    if (error || !transaction)
    {
        log("Error occurred in GdbServerCommands::handlePacket");
        return;
    }
    if (mSessions.count(transaction->sessionId) == 0)
        noteNewSession(transaction->sessionId);
    if (transaction->request.empty())
    {
        handleDisconnect(transaction);
        return;
    }
    if (!rewriteRunPacket(transaction))
    {
        refuse(transaction);
        return;
    }
    const std::string& packet = transaction->request;
    // Indexing is valid because empty requests left above and rewriting never produces one. A
    // reset gets no reply, only the next read.
    if (packet[0] == 'R')
    {
        mLastStop.clear();
        if (mPort)
            mPort->reset();
        rearm();
        return;
    }
    if (packet == "\x03")
    {
        interruptTarget();
        rearm();
        return;
    }
    if (packet == "c")
    {
        // One continue can wait at a time, and another session may not take it over.
        if (mPendingContinue && mPendingContinue->sessionId != transaction->sessionId)
        {
            refuse(transaction);
            return;
        }
        startContinue(transaction);
        // The reply to a continue comes later, so reading goes on now; otherwise the interrupt
        // byte could not arrive while the target runs.
        rearm();
        return;
    }
    reply(transaction, answerFromTable(transaction));
    rearm();
}
