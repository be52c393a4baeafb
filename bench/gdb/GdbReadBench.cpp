// gdb reading memory: the simulator behind tvx-gdb-server against a process behind GNU gdbserver, at
// gdbserver's own packet size and at 504-byte reads, the most one of our replies carries (gdb's
// memory-read-packet-size 1008). The process holds random bytes, so that gdbserver's run-length encoding gains
// nothing; the simulator's memory is read as it starts (every unit erased, 0xff): our replies are never
// run-length encoded, so what the bytes are changes nothing of the server's work, and the simulator's store of
// written units stays out of the figures. The sides take turns run by run; each run times one
// `dump binary memory` of each size in one gdb session per side. Beside the times: the CPU the server process
// spent over the timed reads (user + system of all its threads, from the scheduler's own accounting) and its
// context switches, each per 'm' request, counted once from gdb's own packet log.
//   bench_gdb_read <bin dir> <gdb-server fixtures dir> <debuggee> [runs (5)] [small KiB (64)] [large KiB (1024)]
// The bin dir holds tvx-gdb-server, libKxcjson.so and plugins/libKxSimEmu.so; the fixtures dir the target
// definitions of the server's tests (targets_gdbserver.lua, gdb/c29xx.xml).
#include "ChildProcess.h"
#include "TransportFloor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Clock = ChildProcess::Clock;
using namespace std::chrono_literals;

constexpr auto kLimit = 300s;
const char* const kGdb = "/usr/bin/gdb";
const char* const kGdbserver = "/usr/bin/gdbserver";
// Where the simulator is read: outside the test chip's memory map, so gdb is told to read there.
constexpr unsigned long kSimAddress = 0x100000;

enum class Mode
{
    Own,   // each server's own packet size
    Equal, // 504-byte reads on both
};

const Mode kModes[] = {Mode::Own, Mode::Equal};

struct Options
{
    fs::path bin;
    fs::path fixtures;
    std::string debuggee;
    int runs = 5;
    std::vector<std::size_t> sizes;
};

// One timed dump as the session reported it.
struct Reading
{
    double wall = 0;
    double cpuNs = 0;
    double switches = 0;
};

using CaseKey = std::pair<Mode, std::size_t>;

// The server one gdb session talks to.
struct Side
{
    std::string name;
    pid_t pid = 0;
    unsigned short port = 0;
    unsigned long address = 0;
    // What its memory holds from the address on.
    std::string content;
    // gdb's commands before the session's reads: the connection and what the side needs.
    std::vector<std::string> connect;
    std::string leave;
    std::map<CaseKey, std::size_t> requests;
    std::map<CaseKey, std::vector<Reading>> readings;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string readWhole(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string sizeText(std::size_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes >> 10) + " KiB";
}

std::string modeName(Mode mode)
{
    return mode == Mode::Own ? "own" : "equal";
}

// The gdb session's reads, in gdb's Python: every case of one mode, then the other. With `countOnly` the reads
// are not timed: gdb's packet log of each goes to a file of its own instead.
std::string sessionScript(const Options& options, const Side& side, const fs::path& work, bool countOnly)
{
    std::ostringstream script;
    script << "import gdb, os, time\n"
           << "PID = " << side.pid << "\n"
           << "def usage():\n"
           << "    cpu, switches = 0, 0\n"
           << "    for task in os.listdir('/proc/%d/task' % PID):\n"
           << "        base = '/proc/%d/task/%s/' % (PID, task)\n"
           << "        try:\n"
           << "            with open(base + 'schedstat') as f:\n"
           << "                cpu += int(f.read().split()[0])\n"
           << "            with open(base + 'status') as f:\n"
           << "                for line in f:\n"
           << "                    if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):\n"
           << "                        switches += int(line.split()[1])\n"
           << "        except OSError:\n"
           << "            pass\n"
           << "    return cpu, switches\n"
           << "def read(mode, length):\n"
           << "    out = '" << (work / side.name).string() << "-%s-%d.bin' % (mode, length)\n"
           << "    command = 'dump binary memory %s 0x%x 0x%x' % (out, " << side.address << ", " << side.address
           << " + length)\n";
    if (countOnly)
        script << "    gdb.execute('set logging file %s.log' % out)\n"
               << "    gdb.execute('set logging overwrite on')\n"
               << "    gdb.execute('set logging debugredirect on')\n"
               << "    gdb.execute('set logging enabled on')\n"
               << "    gdb.execute('set debug remote 1')\n"
               << "    gdb.execute(command)\n"
               << "    gdb.execute('set debug remote 0')\n"
               << "    gdb.execute('set logging enabled off')\n";
    else
        script << "    before = usage()\n"
               << "    start = time.monotonic()\n"
               << "    gdb.execute(command)\n"
               << "    wall = time.monotonic() - start\n"
               << "    after = usage()\n"
               << "    print('tvx-bench-read %s %d %.9f %d %d' % (mode, length, wall, after[0] - before[0], "
                  "after[1] - before[1]))\n";
    for (const Mode mode : kModes)
    {
        if (mode == Mode::Equal)
            script << "gdb.execute('set remote memory-read-packet-size 1008')\n";
        for (const std::size_t size : options.sizes)
            script << "read('" << modeName(mode) << "', " << size << ")\n";
    }
    return script.str();
}

// Runs gdb with the commands; its standard output lines, or nothing when it failed.
std::optional<std::vector<std::string>> runGdb(const std::vector<std::string>& commands, const fs::path& errorPath)
{
    std::vector<std::string> argv{kGdb, "-nx", "-batch", "-ex", "set remotetimeout 20", "-ex", "set confirm off"};
    for (const auto& command : commands)
    {
        argv.push_back("-ex");
        argv.push_back(command);
    }
    ChildProcess gdb(argv, errorPath.string());
    if (!gdb.started())
    {
        std::fprintf(stderr, "%s\n", gdb.startError().c_str());
        return std::nullopt;
    }
    const auto deadline = Clock::now() + kLimit;
    while (gdb.readLine(deadline))
    {
    }
    const auto status = gdb.wait(deadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    {
        std::fprintf(stderr, "gdb failed:\n%s\n", readWhole(errorPath).c_str());
        return std::nullopt;
    }
    return gdb.lines();
}

// One session of reads against a side: counted (gdb's packet log) or timed.
bool session(const Options& options, Side& side, const fs::path& work, bool countOnly)
{
    const fs::path scriptPath = work / (side.name + (countOnly ? "-count.py" : "-time.py"));
    std::ofstream(scriptPath) << sessionScript(options, side, work, countOnly);
    std::vector<std::string> commands = side.connect;
    commands.push_back("source " + scriptPath.string());
    commands.push_back(side.leave);
    const auto lines = runGdb(commands, work / (side.name + "-gdb.err"));
    if (!lines)
        return false;
    for (const Mode mode : kModes)
        for (const std::size_t size : options.sizes)
        {
            const fs::path out = work / (side.name + "-" + modeName(mode) + "-" + std::to_string(size) + ".bin");
            if (readWhole(out) != side.content.substr(0, size))
            {
                std::fprintf(stderr, "%s: the bytes read differ from what the memory holds.\n", out.c_str());
                return false;
            }
            if (countOnly)
            {
                const std::string log = readWhole(out.string() + ".log");
                std::size_t count = 0;
                for (auto at = log.find("Sending packet: $m"); at != std::string::npos;
                     at = log.find("Sending packet: $m", at + 1))
                    ++count;
                if (count == 0)
                {
                    std::fprintf(stderr, "%s: no 'm' request in gdb's packet log.\n", out.c_str());
                    return false;
                }
                side.requests[{mode, size}] = count;
            }
        }
    if (countOnly)
        return true;
    std::size_t found = 0;
    for (const auto& line : *lines)
    {
        std::istringstream fields(line);
        std::string tag, mode;
        std::size_t size = 0;
        Reading reading;
        if (!(fields >> tag >> mode >> size >> reading.wall >> reading.cpuNs >> reading.switches) ||
            tag != "tvx-bench-read")
            continue;
        side.readings[{mode == "own" ? Mode::Own : Mode::Equal, size}].push_back(reading);
        ++found;
    }
    if (found != 2 * options.sizes.size())
    {
        std::fprintf(stderr, "%s: %zu timed reads reported, %zu expected.\n", side.name.c_str(), found,
                     2 * options.sizes.size());
        return false;
    }
    return true;
}

bool waitListening(unsigned short port, ChildProcess& process)
{
    const auto deadline = Clock::now() + kLimit;
    while (!loopbackPortListening(port))
    {
        if (Clock::now() >= deadline || process.wait(Clock::now()))
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A server that did not start, with what it wrote; the benchmark's exit status.
int notStarted(const char* name, const ChildProcess& process, const fs::path& errorPath)
{
    std::fprintf(stderr, "%s did not start: %s\n%s\n", name, process.startError().c_str(),
                 readWhole(errorPath).c_str());
    return 1;
}

// tvx-gdb-server with what it loads, in a directory of its own: the program finds its plug-ins and target
// definitions beside itself.
fs::path stageServer(const Options& options, const fs::path& work)
{
    const fs::path stage = work / "tvx-gdb-server";
    fs::create_directories(stage / "plugins");
    fs::create_directories(stage / "targets" / "gdb");
    fs::create_directories(stage / "home");
    fs::copy_file(options.bin / "tvx-gdb-server", stage / "tvx-gdb-server");
    fs::copy_file(options.bin / "libKxcjson.so", stage / "libKxcjson.so");
    fs::copy_file(options.bin / "plugins" / "libKxSimEmu.so", stage / "plugins" / "libKxSimEmu.so");
    fs::copy_file(options.fixtures / "targets_gdbserver.lua", stage / "targets" / "targets_gdbserver.lua");
    fs::copy_file(options.fixtures / "gdb" / "c29xx.xml", stage / "targets" / "gdb" / "c29xx.xml");
    return stage;
}

double perRequest(double total, std::size_t requests)
{
    return requests == 0 ? 0 : total / double(requests);
}

void printRow(const Options& options, Side& ours, Side& theirs, Mode mode, std::size_t size)
{
    const CaseKey key{mode, size};
    const auto& a = ours.readings[key];
    const auto& b = theirs.readings[key];
    std::vector<double> wallsA, wallsB, ratios, cpuA, cpuB, switchesA, switchesB;
    for (std::size_t run = 0; run < a.size() && run < b.size(); ++run)
    {
        wallsA.push_back(a[run].wall);
        wallsB.push_back(b[run].wall);
        ratios.push_back(a[run].wall / std::max(b[run].wall, 1e-9));
        cpuA.push_back(perRequest(a[run].cpuNs / 1000, ours.requests[key]));
        cpuB.push_back(perRequest(b[run].cpuNs / 1000, theirs.requests[key]));
        switchesA.push_back(perRequest(a[run].switches, ours.requests[key]));
        switchesB.push_back(perRequest(b[run].switches, theirs.requests[key]));
    }
    const std::string label = "gdb read " + sizeText(size) + " vs gdbserver at " +
                              (mode == Mode::Own ? "its own packet size" : "504-byte reads");
    const bool aimed = mode == Mode::Equal && size == options.sizes.back();
    std::printf("| %-52s | %8.1f | %8.1f | %5.2f | %6zu | %7zu | %7.1f | %8.1f | %7.2f | %8.2f | %-28s |\n",
                label.c_str(), 1e3 * median(wallsA), 1e3 * median(wallsB), median(ratios), ours.requests[key],
                theirs.requests[key], median(cpuA), median(cpuB), median(switchesA), median(switchesB),
                aimed ? "<= 1.25, <= 60 us CPU" : "(for reference)");
}

int benchmark(const Options& options, const fs::path& work)
{
    // The process's random bytes, from a fixed seed.
    const std::size_t largest = options.sizes.back();
    std::string data(largest, '\0');
    std::mt19937_64 random(21);
    for (auto& byte : data)
        byte = static_cast<char>(random() >> 56);
    const fs::path dataPath = work / "data.bin";
    std::ofstream(dataPath, std::ios::binary) << data;

    const fs::path stage = stageServer(options, work);
    ::setenv("HOME", (stage / "home").c_str(), 1);
    PortReservation oursPort;
    ChildProcess server({(stage / "tvx-gdb-server").string(), "--ccs-base-path=/nonexistent",
                         "--server-port=" + std::to_string(oursPort.port()), "Sim29_JTAG", "sim"},
                        (work / "tvx-gdb-server.err").string());
    if (!server.started() || !server.readLine(Clock::now() + kLimit))
        return notStarted("tvx-gdb-server", server, work / "tvx-gdb-server.err");
    Side ours;
    ours.name = "ours";
    ours.pid = server.pid();
    ours.port = oursPort.port();
    ours.address = kSimAddress;
    ours.content.assign(largest, '\xff');
    ours.connect = {"set mem inaccessible-by-default off", "target remote 127.0.0.1:" + std::to_string(ours.port)};
    ours.leave = "disconnect";

    PortReservation theirsPort;
    const fs::path addressPath = work / "debuggee-address.txt";
    ChildProcess gdbserver({kGdbserver, "--multi", "127.0.0.1:" + std::to_string(theirsPort.port()), options.debuggee,
                            dataPath.string(), addressPath.string()},
                           (work / "gdbserver.err").string());
    if (!gdbserver.started() || !waitListening(theirsPort.port(), gdbserver))
        return notStarted("gdbserver", gdbserver, work / "gdbserver.err");
    Side theirs;
    theirs.name = "theirs";
    theirs.pid = gdbserver.pid();
    theirs.port = theirsPort.port();
    theirs.connect = {"set sysroot /", "file " + options.debuggee,
                      "target extended-remote 127.0.0.1:" + std::to_string(theirs.port)};
    theirs.leave = "disconnect";
    theirs.content = data;

    // The process loads the data itself and stops on its trap.
    std::vector<std::string> settle = theirs.connect;
    settle.push_back("continue");
    settle.push_back(theirs.leave);
    if (!runGdb(settle, work / "settle.err"))
        return 1;
    std::istringstream address(readWhole(addressPath));
    std::size_t loaded = 0;
    if (!(address >> std::hex >> theirs.address >> std::dec >> loaded) || loaded != largest)
    {
        std::fprintf(stderr, "The debuggee did not load the data.\n");
        return 1;
    }

    if (!session(options, ours, work, true) || !session(options, theirs, work, true))
        return 1;
    for (int run = 0; run < options.runs; ++run)
    {
        // Alternating, so neither side always meets a warm or a cold machine.
        Side& first = run % 2 == 0 ? ours : theirs;
        Side& second = run % 2 == 0 ? theirs : ours;
        if (!session(options, first, work, false) || !session(options, second, work, false))
        {
            std::fprintf(stderr, "Run %d failed.\n", run + 1);
            return 1;
        }
    }

    std::printf("gdb reading memory: the simulator through tvx-gdb-server (ours) against a process through "
                "gdbserver (theirs); %d %s; per 'm' request: the server's CPU (us) and context switches (cs)\n",
                options.runs, options.runs == 1 ? "run" : "alternating runs (medians)");
    std::printf("| %-52s | %8s | %8s | %5s | %6s | %7s | %7s | %8s | %7s | %8s | %-28s |\n", "case", "ours ms",
                "their ms", "ratio", "ours m", "their m", "ours us", "their us", "ours cs", "their cs",
                "target (ratio = ours/theirs)");
    std::printf("|------------------------------------------------------|----------|----------|-------|--------|"
                "---------|---------|----------|---------|----------|------------------------------|\n");
    for (const Mode mode : kModes)
        for (const std::size_t size : options.sizes)
            printRow(options, ours, theirs, mode, size);

    // The floor under the CPU of a 504-byte read: the same requests through the server's transport alone, and
    // through one thread, each answered at once.
    const CaseKey aimed{Mode::Equal, largest};
    const std::size_t requests = ours.requests[aimed];
    std::vector<FloorFigures> alone, one;
    for (int run = 0; run < options.runs; ++run)
    {
        alone.emplace_back();
        one.emplace_back();
        if (!measureTransportAlone(requests, alone.back()) || !measureOneThread(requests, one.back()))
        {
            std::fprintf(stderr, "The floor's run %d failed.\n", run + 1);
            return 1;
        }
    }
    const auto sideFigures =
        [&](Side& side, std::vector<double>& wall, std::vector<double>& cpu, std::vector<double>& switches)
    {
        for (const auto& reading : side.readings[aimed])
        {
            wall.push_back(1e6 * reading.wall / double(side.requests[aimed]));
            cpu.push_back(reading.cpuNs / 1e3 / double(side.requests[aimed]));
            switches.push_back(reading.switches / double(side.requests[aimed]));
        }
    };
    std::vector<double> oursWall, oursCpu, oursSwitches, theirsWall, theirsCpu, theirsSwitches;
    sideFigures(ours, oursWall, oursCpu, oursSwitches);
    sideFigures(theirs, theirsWall, theirsCpu, theirsSwitches);
    std::printf("\nPer 504-byte read of %s: the server's wall time, CPU (all its threads) and context switches, and "
                "their floor: the same %zu requests and replies from a client thread, answered at once (medians)\n",
                sizeText(largest).c_str(), requests);
    std::printf("| %-60s | %8s | %8s | %8s |\n", "case", "wall us", "CPU us", "switches");
    std::printf("|--------------------------------------------------------------|----------|----------|----------|\n");
    const auto row = [](const char* label, double wall, double cpu, double switches)
    { std::printf("| %-60s | %8.1f | %8.1f | %8.2f |\n", label, wall, cpu, switches); };
    row("tvx-gdb-server, the simulator", median(oursWall), median(oursCpu), median(oursSwitches));
    row("gdbserver, a process", median(theirsWall), median(theirsCpu), median(theirsSwitches));
    const auto floorRow = [&](const char* label, const std::vector<FloorFigures>& figures)
    {
        std::vector<double> wall, cpu, switches;
        for (const auto& run : figures)
        {
            wall.push_back(run.wallUs);
            cpu.push_back(run.cpuUs);
            switches.push_back(run.switches);
        }
        row(label, median(wall), median(cpu), median(switches));
    };
    floorRow("our transport alone: its three threads' hand-offs", alone);
    floorRow("one thread reading and writing (no hand-off)", one);

    // The end of both servers: gdbserver with the process it serves, ours as Ctrl-C ends it.
    runGdb({"target extended-remote 127.0.0.1:" + std::to_string(theirs.port), "kill", "monitor exit"},
           work / "end.err");
    server.signal(SIGINT);
    server.wait(Clock::now() + 30s);
    gdbserver.wait(Clock::now() + 30s);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 7)
    {
        std::fprintf(stderr, "usage: bench_gdb_read <bin dir> <gdb-server fixtures dir> <debuggee> [runs] [small KiB] "
                             "[large KiB]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    options.bin = fs::absolute(argv[1]);
    options.fixtures = fs::absolute(argv[2]);
    options.debuggee = fs::absolute(argv[3]).string();
    if (argc > 4)
        options.runs = std::max(1, std::atoi(argv[4]));
    const std::size_t small = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 64;
    const std::size_t large = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 1024;
    if (small == 0 || large < small || large > 4096)
    {
        std::fprintf(stderr, "The sizes must be 1 KiB <= small <= large <= 4096 KiB.\n");
        return 2;
    }
    options.sizes = {small * 1024, large * 1024};

    std::string pattern = (fs::temp_directory_path() / "tvx-bench-gdb.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
    {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const int status = benchmark(options, work);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
