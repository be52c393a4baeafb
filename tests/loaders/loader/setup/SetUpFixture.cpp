#include "SetUpFixture.h"

#include "comm/units/NetDataUnit.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

extern char** environ;

namespace setup_test {

using Clock = std::chrono::steady_clock;

// For the ids {"A", "B"} the stages become {chip, global, loader A} and {loader B}. `extraGlobal`
// and `settings` are pasted in as they are behind a quoted member, so a text that is not empty has
// to begin with a comma, as in `,"settings":[1]`.
boost::shared_ptr<ProgData> jobOf(const std::string& comIf, const std::vector<std::string>& loaderIds,
                                  const std::string& extraGlobal, const std::string& chipNote,
                                  const std::string& settings)
{
    std::vector<std::vector<std::string>> stages;
    for (std::size_t i = 0; i < loaderIds.size(); ++i)
    {
        std::vector<std::string> notes;
        if (i == 0)
        {
            // An empty chip note leaves the note out altogether instead of adding an empty one.
            if (!chipNote.empty())
                notes.push_back(chipNote);
            notes.push_back(globalNote(R"("com_if":")" + comIf + "\"" + extraGlobal));
        }
        notes.push_back(loaderNote(R"("id":")" + loaderIds[i] + "\"" + settings));
        stages.push_back(notes);
    }
    return jobImage(stages);
}

// The text begins with a comma so that it can be passed to jobOf as `settings`. The receive id
// 2024 fits the 11 bits of a standard CAN identifier, and the transmit id 536870911 is the largest
// of 29 bits, hence its "isext":true.
std::string canSettings(const std::string& bitTiming)
{
    std::string timing = bitTiming.empty() ? "" : R"(,"bit_timing":")" + bitTiming + "\"";
    return R"(,"settings":{"baudrate":[500000])" + timing +
           R"(,"rxid":{"id":2024,"isext":false},"txid":{"id":536870911,"isext":true}})";
}

void* standInSymbol(const std::string& module, const char* name)
{
    // Static, so a library once opened stays loaded until the process ends and the function
    // pointers taken from it remain valid. The map has no lock: call this from one thread at a
    // time.
    static std::map<std::string, std::unique_ptr<PluginLibrary>> libraries;
    auto& library = libraries[module];
    if (!library)
    {
        library = std::make_unique<PluginLibrary>();
        // A failed open is reported once; the entry stays in the map, so later calls for this
        // module do not try again.
        if (!library->open("libKx" + module + ".so"))
            ADD_FAILURE() << library->errorText();
    }
    return library->symbol(name);
}

std::vector<std::string> loaderCalls(const std::string& module, Loader* loader)
{
    using Function = std::vector<std::string> (*)(Loader*);
    const auto function = reinterpret_cast<Function>(standInSymbol(module, "testLoaderCalls"));
    // A missing symbol gives a list that matches no expected calls, so the comparison fails with a
    // readable text instead of a crash.
    return function ? function(loader) : std::vector<std::string>{"no stand-in"};
}

NetAdapter* loaderNet(const std::string& module, Loader* loader)
{
    using Function = NetAdapter* (*)(Loader*);
    const auto function = reinterpret_cast<Function>(standInSymbol(module, "testLoaderNet"));
    // Null when the symbol is missing, so tests assert on the pointer before using it.
    return function ? function(loader) : nullptr;
}

EmuAdapter* loaderEmu(const std::string& module, Loader* loader)
{
    using Function = EmuAdapter* (*)(Loader*);
    const auto function = reinterpret_cast<Function>(standInSymbol(module, "testLoaderEmu"));
    return function ? function(loader) : nullptr;
}

// Needs a prepared engine. Returns -1 when no confirmation came within kGenerousMs, which differs
// from the success value 0.
int sendThrough(LoaderEngine& engine, NetAdapter& net, const std::string& bytes)
{
    auto& io = engine.loaderIo();
    auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Request, 1, 2);
    unit->setData(bytes);
    std::atomic<bool> done{false};
    int result = -1;
    // Posting makes the request start inside the event loop, on the thread that runs it, instead
    // of directly from the test.
    boost::asio::post(io, [&] {
        net.asyncPutRequest(unit, [&](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit>) {
            // The result is stored before `done` is set, so whoever sees `done` also sees the
            // result.
            result = code.value();
            done = true;
        });
    });
    // An io_context that once ran out of work stays stopped, and run_one_for would then return at
    // once without running the posted request.
    io.restart();
    const auto end = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (!done && Clock::now() < end)
        io.run_one_for(std::chrono::milliseconds(100));
    return result;
}

// The process id keeps test processes running side by side apart, the counter separates calls
// within one process. Process 4711 would get "tvx_setup_4711_0_ipc" from its first call with the
// tag "ipc".
std::string uniqueName(const char* tag)
{
    static std::atomic<int> next{0};
    return "tvx_setup_" + std::to_string(::getpid()) + "_" + std::to_string(next++) + "_" + tag;
}

TcpListener::TcpListener()
{
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    // The order matters: binding to port 0 lets the system choose, and getsockname can report the
    // chosen port after that. The backlog lets the kernel complete a connection before accept is
    // called, so a test can connect and accept on one thread. On failure mPort stays 0.
    if (mListen < 0 || ::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListen, 8) != 0 || ::getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ADD_FAILURE() << "no TCP listener";
        return;
    }
    mPort = ntohs(address.sin_port);
}

TcpListener::~TcpListener()
{
    if (mConnection >= 0)
        ::close(mConnection);
    if (mListen >= 0)
        ::close(mListen);
}

// Polls first, since accept4 alone would block without a limit. Call it once per listener, as
// there is one descriptor to hold the connection.
bool TcpListener::accept(int timeoutMs)
{
    pollfd waiting{mListen, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) != 1)
        return false;
    mConnection = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    return mConnection >= 0;
}

// Looks without accepting, so a connection it finds stays in the queue.
bool TcpListener::anotherPending(int waitMs)
{
    pollfd waiting{mListen, POLLIN, 0};
    return ::poll(&waiting, 1, waitMs) == 1;
}

namespace {

// Returns what arrived, possibly less than `count`, on timeout, end of stream or a read error; a
// negative descriptor gives an empty string. Callers compare the text, so a short result shows up
// there.
std::string readFd(int fd, std::size_t count, int timeoutMs)
{
    std::string data;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (data.size() < count && fd >= 0)
    {
        // One deadline covers the whole call: each wait gets just the time left. A poll that timed
        // out or was interrupted comes back here to be checked again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) != 1)
            continue;
        char buffer[256];
        // Never takes more than asked for, so bytes beyond `count` stay for the next read. For a
        // count of 300 the first read takes at most 256 bytes and, if it got them all, the next at
        // most 44.
        const auto got = ::read(fd, buffer, std::min(sizeof(buffer), count - data.size()));
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

} // namespace

std::string TcpListener::read(std::size_t count, int timeoutMs)
{
    return readFd(mConnection, count, timeoutMs);
}

SocatPtyPair::SocatPtyPair()
{
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char pattern[] = "/tmp/tvx-setup-pty-XXXXXX";
    if (!::mkdtemp(pattern))
        return;
    mDir = pattern;
    const std::string a = "pty,raw,echo=0,link=" + mDir + "/A";
    const std::string b = "pty,raw,echo=0,link=" + mDir + "/B";
    // The pointers refer to `a` and `b`, which must live until the spawn call; the list must end
    // with null.
    const char* argv[] = {"socat", "-d", "-d", a.c_str(), b.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "socat", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // mPid is still -1 here, so the destructor has no process to stop, and ready() stays false.
    if (spawned != 0)
        return;
    mPid = pid;
    const auto end = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (Clock::now() < end)
    {
        struct stat info{};
        // socat creates the links some time after it starts, so both are polled for. stat follows
        // a link, so it succeeds once the terminal behind it exists as well. `this->` is needed
        // because the local strings hide the methods.
        if (::stat(this->a().c_str(), &info) == 0 && ::stat(this->b().c_str(), &info) == 0)
        {
            mReady = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SocatPtyPair::~SocatPtyPair()
{
    // The guard matters: kill with -1 would signal every process this one may signal. Waiting
    // afterwards reaps the child, and it has ended before its directory is removed.
    if (mPid > 0)
    {
        ::kill(mPid, SIGTERM);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
    if (!mDir.empty())
    {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(mDir, ignored);
    }
}

TerminalEnd::TerminalEnd(const std::string& path)
{
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    mFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mFd < 0)
        return;
    // Raw mode switches off echo, line buffering and the translation of control characters, so
    // read returns the bytes as they were written.
    termios settings{};
    if (::tcgetattr(mFd, &settings) == 0)
    {
        ::cfmakeraw(&settings);
        ::tcsetattr(mFd, TCSANOW, &settings);
    }
}

TerminalEnd::~TerminalEnd()
{
    if (mFd >= 0)
        ::close(mFd);
}

std::string TerminalEnd::read(std::size_t count, int timeoutMs)
{
    return readFd(mFd, count, timeoutMs);
}

} // namespace setup_test
