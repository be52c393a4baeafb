// CPU time of a process whose link listens without a deadline on a closed port, on each bridge.
//   bench_link_idle [seconds]    (default 3)
#include "comm/adapters/NullCanAdapter.h"
#include "comm/adapters/NullSerialAdapter.h"
#include "comm/can_bridge/CanBridge.h"
#include "comm/serial_bridge/SerialBridge.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

namespace
{
// The process clock adds up the time of all threads, so work done on threads other than the one
// running the context is counted too. Seconds and nanoseconds are joined: 2 s and 500,000,000 ns
// give 2.5.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs the owner for `seconds` with one read pending without a deadline; prints the share of one core used.
void measure(const char* name, double seconds, boost::asio::io_context& owner, const std::function<void()>& cancel)
{
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    // The cast drops fractions of a millisecond: 0.1505 s runs for 150 ms.
    owner.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    // Measured rather than taken from the argument, because run_for can return early or late and
    // the share is divided by this time. 0.03 CPU seconds over 3 s give 1.00 %; several busy
    // threads can exceed 100 %.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    std::printf("| %-36s | %8.2f | %8.3f | %7.2f %% |\n", name, wall, cpu, 100.0 * cpu / wall);
    // Cancels only after the figures are taken, so ending the read costs nothing in them; the
    // context is then run dry while the caller's bridge still exists.
    cancel();
    owner.restart();
    owner.run();
}
} // namespace

int main(int argc, char** argv)
{
    // The lower bound also catches 0, negative values and text that atof reads as 0, so the wall
    // time used as divisor stays above zero.
    const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 3.0;
    std::printf("Listening without a deadline on a closed port\n");
    std::printf("| %-36s | %8s | %8s | %9s |\n", "case", "wall s", "CPU s", "of a core");
    std::printf("|--------------------------------------|----------|----------|-----------|\n");
    {
        boost::asio::io_context owner;
        auto bridge = boost::make_shared<SerialBridge>(owner);
        bridge->setAdapter(boost::make_shared<NullSerialAdapter>());
        // Has to be pending before measure, which only runs the context. The adapter answers
        // without waiting, so a bridge that asked again without a pause would show up as a busy
        // core.
        bridge->asyncReadUntilDelimiter('\n', kNoSerialDeadline, [](const boost::system::error_code&, std::vector<char>) {});
        measure("serial bridge, read to a delimiter", seconds, owner, [&] { bridge->cancel(); });
    }
    {
        boost::asio::io_context owner;
        auto bridge = boost::make_shared<CanBridge>(owner);
        bridge->setAdapter(boost::make_shared<NullCanAdapter>());
        bridge->asyncRead(kNoCanDeadline, [](const boost::system::error_code&, boost::shared_ptr<CanMessage>) {});
        measure("CAN bridge, read of a frame", seconds, owner, [&] { bridge->cancel(); });
    }
    return 0;
}
