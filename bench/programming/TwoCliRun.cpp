// Programming through two tvx-cli processes over loopback TCP, against its floor: the same request/reply
// round trips, with the same frame sizes, through a bare echo peer and through the link's threads alone (no
// protocol above them, LinkSkeleton.h). Each side's CPU per round trip leaves out what the side costs besides
// its round trips, measured by a run of that side that ends at its first request. Then the CPU that one
// thread hand-off costs on this machine, which bounds the CPU per round trip of each side from below, and the
// CPU use of a job that waits on an idle link.
//   bench_two_cli_run <tvx-cli> <board package> <target package> [runs (5)] [idle seconds (5)]
// The packages are those of the fixture program (XblBoard_serial on the loader end, XblTarget_serial on the
// device end). HOME is taken from the environment: run it under a temporary one.
#include "ChildProcess.h"
#include "LinkSkeleton.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = ChildProcess::Clock;
using namespace std::chrono_literals;

// Watchdog of every process and wait.
constexpr auto kLimit = 300s;

struct Options
{
    std::string cli;
    std::string board;
    std::string target;
    int runs = 5;
    double idleSeconds = 5;
};

// One request from the loader end and the reply it got, in bytes.
struct RoundTrip
{
    std::size_t request = 0;
    std::size_t reply = 0;
};

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double selfCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// CPU seconds of the waited-for children and the kernel's share of them, from one reading.
struct ChildrenTimes
{
    double cpu = 0;
    double system = 0;
};

ChildrenTimes childrenTimes()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return {cpuSeconds(usage), double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6};
}

// utime + stime of a running process.
double processCpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index)
    {
        if (index == 14)
            user = std::stoull(field);
        else if (index == 15)
        {
            system = std::stoull(field);
            break;
        }
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int listenLoopback(unsigned short& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Connects to the loopback port, retrying while nobody listens yet.
int connectLoopback(unsigned short port, Clock::time_point deadline)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    while (Clock::now() < deadline)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

void noDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int fd, const char* data, std::size_t length)
{
    while (length > 0)
    {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= std::size_t(sent);
    }
    return true;
}

bool receiveAll(int fd, char* data, std::size_t length)
{
    while (length > 0)
    {
        const ssize_t got = ::recv(fd, data, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        length -= std::size_t(got);
    }
    return true;
}

// A device end started first: the simulator's package on a TCP server port, waited for until it listens.
class DeviceEnd
{
public:
    DeviceEnd(const Options& options, unsigned short port)
        : mProcess({options.cli, "load", "--in=" + options.target, "--port=socket:SERVER:" + std::to_string(port),
                    "--print-progress"})
    {
    }
    ChildProcess& process() { return mProcess; }

private:
    ChildProcess mProcess;
};

ChildProcess startLoader(const Options& options, unsigned short port)
{
    return ChildProcess({options.cli, "load", "--in=" + options.board, "--port=socket:127.0.0.1:" + std::to_string(port),
                         "--print-progress"});
}

// Reads a side's output to its end and waits for it; true when it exited 0 with the final record last.
bool finishSide(ChildProcess& side, const char* name)
{
    const auto deadline = Clock::now() + kLimit;
    while (side.readLine(deadline))
    {
    }
    const auto status = side.wait(deadline);
    const bool done = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && !side.lines().empty() &&
                      side.lines().back() == "$Done$ @1@";
    if (!done)
    {
        std::fprintf(stderr, "The %s end did not complete:\n", name);
        for (const auto& line : side.lines())
            std::fprintf(stderr, "  %s\n", line.c_str());
    }
    return done;
}


// A port free at this moment (the device end binds it with address reuse).
unsigned short freePort()
{
    unsigned short port = 0;
    const int fd = listenLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A run with a relay between the two ends that records the sizes of each request and its reply: the
// protocol is strictly request/reply, so bytes in one direction up to the first byte back are one request.
bool recordRoundTrips(const Options& options, std::vector<RoundTrip>& trips)
{
    const unsigned short devicePort = freePort();
    unsigned short relayPort = 0;
    const int listener = listenLoopback(relayPort);
    if (devicePort == 0 || listener < 0)
        return false;
    DeviceEnd device(options, devicePort);
    ChildProcess loader = startLoader(options, relayPort);
    const auto deadline = Clock::now() + kLimit;
    pollfd accepting{listener, POLLIN, 0};
    const int fromLoader = ::poll(&accepting, 1, 60000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    const int toDevice = fromLoader >= 0 ? connectLoopback(devicePort, deadline) : -1;
    if (toDevice >= 0)
    {
        noDelay(fromLoader);
        noDelay(toDevice);
        bool requesting = true;
        RoundTrip trip;
        std::vector<char> buffer(64 * 1024);
        pollfd ends[2] = {{fromLoader, POLLIN, 0}, {toDevice, POLLIN, 0}};
        while (Clock::now() < deadline && ::poll(ends, 2, 1000) >= 0)
        {
            const int from = (ends[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0
                             : (ends[1].revents & (POLLIN | POLLHUP | POLLERR)) ? 1
                                                                                 : -1;
            if (from < 0)
                continue;
            const ssize_t got = ::recv(ends[from].fd, buffer.data(), buffer.size(), 0);
            if (got <= 0 || !sendAll(ends[1 - from].fd, buffer.data(), std::size_t(got)))
                break;
            if (from == 0)
            {
                if (!requesting)
                {
                    trips.push_back(trip);
                    trip = {};
                    requesting = true;
                }
                trip.request += std::size_t(got);
            }
            else
            {
                requesting = false;
                trip.reply += std::size_t(got);
            }
        }
        if (trip.request > 0)
            trips.push_back(trip);
    }
    if (fromLoader >= 0)
        ::close(fromLoader);
    if (toDevice >= 0)
        ::close(toDevice);
    const bool loaderDone = finishSide(loader, "loader");
    const bool deviceDone = finishSide(device.process(), "device");
    return loaderDone && deviceDone && !trips.empty();
}

struct TimedRun
{
    double wall = 0;
    double loaderCpu = 0;
    double deviceCpu = 0;
    double loaderSystem = 0; // the kernel's share of loaderCpu
    double deviceSystem = 0;
};

// The device end up and listening, then the loader end started and both waited for: the wall time is from
// the loader's start to the end of both.
bool timeRun(const Options& options, TimedRun& timed)
{
    const unsigned short port = freePort();
    DeviceEnd device(options, port);
    const auto listening = Clock::now() + kLimit;
    while (!loopbackPortListening(port))
    {
        if (Clock::now() >= listening || ::kill(device.process().pid(), 0) != 0)
            return false;
        std::this_thread::sleep_for(10ms);
    }

    const ChildrenTimes before = childrenTimes();
    const auto start = Clock::now();
    ChildProcess loader = startLoader(options, port);
    const bool loaderDone = finishSide(loader, "loader");
    const ChildrenTimes afterLoader = childrenTimes();
    const bool deviceDone = finishSide(device.process(), "device");
    timed.wall = seconds(Clock::now() - start);
    const ChildrenTimes afterDevice = childrenTimes();
    timed.loaderCpu = afterLoader.cpu - before.cpu;
    timed.deviceCpu = afterDevice.cpu - afterLoader.cpu;
    timed.loaderSystem = afterLoader.system - before.system;
    timed.deviceSystem = afterDevice.system - afterLoader.system;
    return loaderDone && deviceDone;
}

// What a side costs besides its round trips: a run of that side alone that ends at its first request, from
// its start to its end (reading the package, the definitions and the job, opening the port, then the cancel
// and the shutdown that every run has too). The device end ends once it listens, the loader end once its
// first request has arrived.
struct StartUpTimes
{
    ChildrenTimes loader;
    ChildrenTimes device;
};

ChildrenTimes difference(const ChildrenTimes& after, const ChildrenTimes& before)
{
    return {after.cpu - before.cpu, after.system - before.system};
}

// Interrupts a side and reads its output to its end; the cancel's "Error:" line is its expected end.
void interruptSide(ChildProcess& side)
{
    side.signal(SIGINT);
    const auto deadline = Clock::now() + kLimit;
    while (side.readLine(deadline))
    {
    }
    side.wait(deadline);
}

bool startUpRun(const Options& options, StartUpTimes& times)
{
    {
        const unsigned short port = freePort();
        const ChildrenTimes before = childrenTimes();
        DeviceEnd device(options, port);
        const auto listening = Clock::now() + kLimit;
        while (!loopbackPortListening(port))
        {
            if (Clock::now() >= listening || ::kill(device.process().pid(), 0) != 0)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        interruptSide(device.process());
        times.device = difference(childrenTimes(), before);
    }
    unsigned short port = 0;
    const int listener = listenLoopback(port);
    if (listener < 0)
        return false;
    const ChildrenTimes before = childrenTimes();
    ChildProcess loader = startLoader(options, port);
    pollfd accepting{listener, POLLIN, 0};
    const int fd = ::poll(&accepting, 1, 60000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    bool requested = false;
    if (fd >= 0)
    {
        pollfd request{fd, POLLIN, 0};
        char byte = 0;
        requested = ::poll(&request, 1, 60000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
    }
    interruptSide(loader);
    if (fd >= 0)
        ::close(fd);
    times.loader = difference(childrenTimes(), before);
    return requested;
}

// The same round trips through a bare echo peer on a thread of this process: it reads each request whole
// and answers it with as many bytes as the device end did.
double floorRun(const std::vector<RoundTrip>& trips)
{
    unsigned short port = 0;
    const int listener = listenLoopback(port);
    if (listener < 0)
        return -1;
    std::size_t largest = 1;
    for (const auto& trip : trips)
        largest = std::max({largest, trip.request, trip.reply});
    std::thread peer([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        noDelay(fd);
        std::vector<char> buffer(largest, '\x5a');
        for (const auto& trip : trips)
            if (!receiveAll(fd, buffer.data(), trip.request) || !sendAll(fd, buffer.data(), trip.reply))
                break;
        ::close(fd);
    });
    const int fd = connectLoopback(port, Clock::now() + kLimit);
    double wall = -1;
    if (fd >= 0)
    {
        noDelay(fd);
        std::vector<char> buffer(largest, '\x33');
        const auto start = Clock::now();
        bool complete = true;
        for (const auto& trip : trips)
            if (!sendAll(fd, buffer.data(), trip.request) || !receiveAll(fd, buffer.data(), trip.reply))
            {
                complete = false;
                break;
            }
        if (complete)
            wall = seconds(Clock::now() - start);
        ::close(fd);
    }
    peer.join();
    ::close(listener);
    return wall;
}

// The CPU of one hand-off between two threads of a process, each sleeping until the other wakes it through
// a mutex and a condition variable: the way a link's threads pass every request, reply and completion on.
double handOffCpuMicroseconds()
{
    constexpr int kRounds = 20000;
    std::mutex mutex;
    std::condition_variable changed;
    bool peerTurn = false;
    const double before = selfCpuSeconds();
    std::thread peer([&] {
        for (int round = 0; round < kRounds; ++round)
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return peerTurn; });
            peerTurn = false;
            lock.unlock();
            changed.notify_one();
        }
    });
    for (int round = 0; round < kRounds; ++round)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            peerTurn = true;
        }
        changed.notify_one();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !peerTurn; });
    }
    peer.join();
    return 1e6 * (selfCpuSeconds() - before) / (2.0 * kRounds);
}

// A device end's job waiting for requests on an idle link: over TCP with a client connected that says
// nothing, and as the server of a shared-memory channel that no client has opened.
// startUpCpu: the CPU the job took in the second before the idle time, its start-up.
void idleRun(const Options& options, const std::string& name, const std::string& port, unsigned short tcpPort,
             double& startUpCpu)
{
    ChildProcess device({options.cli, "load", "--in=" + options.target, "--port=" + port, "--print-progress"});
    int client = -1;
    if (tcpPort != 0)
        client = connectLoopback(tcpPort, Clock::now() + kLimit);
    // Past its start-up: the job is open and waits.
    std::this_thread::sleep_for(1s);
    const double before = processCpuSeconds(device.pid());
    startUpCpu = before;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.idleSeconds));
    const double cpu = processCpuSeconds(device.pid()) - before;
    const double wall = seconds(Clock::now() - start);
    std::printf("| %-44s | %8.2f | %8.3f | %7.2f %% |\n", name.c_str(), wall, cpu, 100.0 * cpu / wall);
    device.signal(SIGINT);
    const auto deadline = Clock::now() + kLimit;
    while (device.readLine(deadline))
    {
    }
    device.wait(deadline);
    if (client >= 0)
        ::close(client);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6)
    {
        std::fprintf(stderr, "usage: bench_two_cli_run <tvx-cli> <board package> <target package> [runs] [idle seconds]\n");
        return 2;
    }
    // Line by line, so the tables and what the children write to the shared standard error keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    options.cli = argv[1];
    options.board = argv[2];
    options.target = argv[3];
    if (argc > 4)
        options.runs = std::max(1, std::atoi(argv[4]));
    if (argc > 5)
        options.idleSeconds = std::max(0.1, std::atof(argv[5]));

    std::vector<RoundTrip> trips;
    if (!recordRoundTrips(options, trips))
    {
        std::fprintf(stderr, "The recording run failed.\n");
        return 1;
    }
    std::size_t requestBytes = 0, replyBytes = 0;
    for (const auto& trip : trips)
    {
        requestBytes += trip.request;
        replyBytes += trip.reply;
    }

    // Alternating, so neither side always meets a warm or a cold machine.
    std::vector<SkeletonTrip> skeletonTrips;
    for (const auto& trip : trips)
        skeletonTrips.push_back({trip.request, trip.reply});
    std::vector<double> walls, floors, ratios, loaderCpu, deviceCpu, loaderSystem, deviceSystem, loaderStartUp,
        deviceStartUp, skeletonWalls, skeletonLoaderCpu, skeletonDeviceCpu, skeletonLoaderSystem, skeletonDeviceSystem;
    for (int run = 0; run < options.runs; ++run)
    {
        const double floorWall = floorRun(trips);
        SkeletonResult skeleton;
        TimedRun timed;
        StartUpTimes startUp;
        if (floorWall <= 0 || !runLinkSkeleton(skeletonTrips, skeleton) || !timeRun(options, timed) ||
            !startUpRun(options, startUp))
        {
            std::fprintf(stderr, "Run %d failed.\n", run + 1);
            return 1;
        }
        floors.push_back(floorWall);
        walls.push_back(timed.wall);
        ratios.push_back(timed.wall / floorWall);
        // Each side's CPU and kernel share per run with its start-up run's taken off.
        loaderCpu.push_back(timed.loaderCpu - startUp.loader.cpu);
        deviceCpu.push_back(timed.deviceCpu - startUp.device.cpu);
        loaderSystem.push_back(timed.loaderSystem - startUp.loader.system);
        deviceSystem.push_back(timed.deviceSystem - startUp.device.system);
        loaderStartUp.push_back(startUp.loader.cpu);
        deviceStartUp.push_back(startUp.device.cpu);
        skeletonWalls.push_back(skeleton.wall);
        skeletonLoaderCpu.push_back(skeleton.loaderCpu);
        skeletonDeviceCpu.push_back(skeleton.deviceCpu);
        skeletonLoaderSystem.push_back(skeleton.loaderSystem);
        skeletonDeviceSystem.push_back(skeleton.deviceSystem);
    }

    std::printf("Two tvx-cli processes over loopback TCP: %zu round trips, %zu bytes of requests, %zu of replies; "
                "%d runs (medians)\n",
                trips.size(), requestBytes, replyBytes, options.runs);
    std::printf("| %-44s | %8s |\n", "case", "value");
    std::printf("|----------------------------------------------|----------|\n");
    std::printf("| %-44s | %8.3f |\n", "two tvx-cli, wall s", median(walls));
    std::printf("| %-44s | %8.3f |\n", "floor: bare echo peer, wall s", median(floors));
    std::printf("| %-44s | %8.2f |\n", "ratio (aim <= 1.2)", median(ratios));
    std::printf("| %-44s | %8.3f |\n", "start-up and shutdown: loader CPU s", median(loaderStartUp));
    std::printf("| %-44s | %8.3f |\n", "start-up and shutdown: device CPU s", median(deviceStartUp));
    std::printf("| %-44s | %8.3f |\n", "loader tvx-cli CPU s, start-up taken off", median(loaderCpu));
    std::printf("| %-44s | %8.3f |\n", "device tvx-cli CPU s, start-up taken off", median(deviceCpu));
    const double count = double(trips.size());
    std::printf("| %-44s | %8.1f |\n", "per round trip: two tvx-cli, us", 1e6 * median(walls) / count);
    std::printf("| %-44s | %8.1f |\n", "per round trip: floor, us", 1e6 * median(floors) / count);
    std::printf("| %-44s | %8.1f |\n", "per round trip: loader CPU, us", 1e6 * median(loaderCpu) / count);
    std::printf("| %-44s | %8.1f |\n", "per round trip: device CPU, us", 1e6 * median(deviceCpu) / count);
    std::printf("| %-44s | %8.1f |\n", "  of which in the kernel: loader, us", 1e6 * median(loaderSystem) / count);
    std::printf("| %-44s | %8.1f |\n", "  of which in the kernel: device, us", 1e6 * median(deviceSystem) / count);
    // The same round trips through the link's threads and wake-ups alone, with no protocol above them.
    std::printf("| %-44s | %8.1f |\n", "link threads alone: per round trip, us", 1e6 * median(skeletonWalls) / count);
    std::printf("| %-44s | %8.1f |\n", "link threads alone: loader CPU, us", 1e6 * median(skeletonLoaderCpu) / count);
    std::printf("| %-44s | %8.1f |\n", "link threads alone: device CPU, us", 1e6 * median(skeletonDeviceCpu) / count);
    std::printf("| %-44s | %8.1f |\n", "  of which in the kernel: loader, us",
                1e6 * median(skeletonLoaderSystem) / count);
    std::printf("| %-44s | %8.1f |\n", "  of which in the kernel: device, us",
                1e6 * median(skeletonDeviceSystem) / count);
    // Each side wakes a sleeping thread six times a round trip: a bridge worker for the read and one for the
    // write, the owner loop for each of their completions, the socket's I/O thread for the arriving bytes,
    // and the reading worker for the bytes it hands over.
    std::vector<double> handOffs;
    for (int run = 0; run < options.runs; ++run)
        handOffs.push_back(handOffCpuMicroseconds());
    const double handOff = median(handOffs);
    std::printf("| %-44s | %8.1f |\n", "one thread hand-off, CPU us", handOff);
    std::printf("| %-44s | %8.1f |\n", "six hand-offs (a side's round trip), CPU us", 6 * handOff);

    std::printf("\nAn open job waiting on an idle link (aim < 1 %% of a core)\n");
    std::printf("| %-44s | %8s | %8s | %9s |\n", "case", "wall s", "CPU s", "of a core");
    std::printf("|----------------------------------------------|----------|----------|-----------|\n");
    const unsigned short port = freePort();
    double tcpStartUp = 0, ipcStartUp = 0;
    idleRun(options, "device end, TCP, a silent client connected", "socket:SERVER:" + std::to_string(port), port,
            tcpStartUp);
    idleRun(options, "device end, shared memory, no client",
            "ipc:server:tvx-bench-idle-" + std::to_string(::getpid()), 0, ipcStartUp);
    // Reading the package (its key derivation among it) and the definitions, as in the start-up runs above.
    std::printf("Start-up of a device end (its first second), CPU s: %.3f (TCP), %.3f (shared memory)\n", tcpStartUp,
                ipcStartUp);
    return 0;
}
