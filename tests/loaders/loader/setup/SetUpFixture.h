#pragma once

#include "../JobImages.h"
#include "loaders/loader/LoaderEngine.h"
#include "utils/PluginLibrary.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

class EmuAdapter;

namespace setup_test {

constexpr int kGenerousMs = 20000;

// The images of a job: stage 0 carries the chip and global notes, each stage its loader.
boost::shared_ptr<ProgData> jobOf(const std::string& comIf, const std::vector<std::string>& loaderIds,
                                  const std::string& extraGlobal = "", const std::string& chipNote = kChipNote,
                                  const std::string& settings = "");

// The CAN settings every CAN stage needs; `bitTiming` empty leaves it out.
std::string canSettings(const std::string& bitTiming = "");

// A symbol of a stand-in plug-in of the staging tree, opened by its module name.
void* standInSymbol(const std::string& module, const char* name);

// What a stand-in loader (of the module) was given, in order.
std::vector<std::string> loaderCalls(const std::string& module, Loader* loader);
NetAdapter* loaderNet(const std::string& module, Loader* loader);
EmuAdapter* loaderEmu(const std::string& module, Loader* loader);

// Sends `bytes` as one request through the network layer and runs the loader event loop until it is
// confirmed; the error code's value (0 on success).
int sendThrough(LoaderEngine& engine, NetAdapter& net, const std::string& bytes);

// A name unique to this process and test, for shared-memory channels.
std::string uniqueName(const char* tag);

// A TCP listener on 127.0.0.1 at a port of the system's choice.
class TcpListener
{
public:
    TcpListener();
    ~TcpListener();
    unsigned short port() const { return mPort; }
    // Accepts one connection; false when none came in time.
    bool accept(int timeoutMs = kGenerousMs);
    // True when another connection is waiting.
    bool anotherPending(int waitMs);
    // Reads from the accepted connection until `count` bytes came or the time passed.
    std::string read(std::size_t count, int timeoutMs = kGenerousMs);

private:
    int mListen = -1;
    int mConnection = -1;
    unsigned short mPort = 0;
};

// Two linked pseudo-terminals made by socat; bytes written to one arrive at the other.
class SocatPtyPair
{
public:
    SocatPtyPair();
    ~SocatPtyPair();
    bool ready() const { return mReady; }
    std::string a() const { return mDir + "/A"; }
    std::string b() const { return mDir + "/B"; }

private:
    std::string mDir;
    int mPid = -1;
    bool mReady = false;
};

// One end of the pair, opened raw by the test.
class TerminalEnd
{
public:
    explicit TerminalEnd(const std::string& path);
    ~TerminalEnd();
    bool isOpen() const { return mFd >= 0; }
    // Reads until `count` bytes came or the time passed.
    std::string read(std::size_t count, int timeoutMs = kGenerousMs);

private:
    int mFd = -1;
};

} // namespace setup_test
