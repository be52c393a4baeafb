// Time from a cancel to the completion of each pending operation, on both bridges and on the RA and CAN
// packet adapters with their delays armed.
//   bench_link_cancel [operations]    (default 1000)
#include "BenchPorts.h"
#include "comm/can_bridge/CanBridge.h"
#include "comm/can_packet/CanPacketAdapter.h"
#include "comm/ra_packet/RaPacketAdapter.h"
#include "comm/serial_bridge/SerialBridge.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Completion times of one case, measured from the cancel.
struct Latencies
{
    // Stays at the clock's epoch until measure sets it just before the cancel, so only completions
    // after that point give a meaningful time.
    Clock::time_point cancelled;
    std::vector<double> ms;

    void record() { ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count()); }
};

// Sorts the times in place, which makes the last one the maximum and the one at size / 2 the
// median. With an even count that is the upper of the two middle values: for 1000 times, index
// 500, the 501st smallest.
void report(const char* name, Latencies& latencies, int expected)
{
    std::sort(latencies.ms.begin(), latencies.ms.end());
    // Without this exit the median index and back() would reach into an empty vector.
    if (latencies.ms.empty())
    {
        std::printf("| %-44s | %6d | %10s | %10s |\n", name, 0, "-", "-");
        return;
    }
    std::printf("| %-44s | %6zu | %10.2f | %10.2f |%s\n", name, latencies.ms.size(),
                latencies.ms[latencies.ms.size() / 2], latencies.ms.back(),
                static_cast<int>(latencies.ms.size()) == expected ? "" : " (some never completed)");
}

// Starts the operations, lets them settle into their waits, cancels and runs the owner dry.
void measure(const char* name, int count, boost::asio::io_context& owner, const std::function<void(Latencies&)>& start,
             const std::function<void()>& cancel, std::chrono::milliseconds settle)
{
    Latencies latencies;
    for (int i = 0; i < count; ++i)
        start(latencies);
    // Runs the handlers that the starts queued, for the settling time at most; it returns earlier
    // if the context runs out of work.
    owner.run_for(settle);
    // Taken before the call, so the time spent inside cancel() itself counts towards each
    // completion.
    latencies.cancelled = Clock::now();
    cancel();
    // If run_for ended because no work was left, the context is stopped, and run() would return at
    // once without delivering the completions. After a plain time-out the restart changes nothing.
    owner.restart();
    // The handlers hold a reference to the local latencies, so the context has to run dry before
    // this function returns. An operation that the cancel does not end but that still counts as
    // work would keep the benchmark here.
    owner.run();
    report(name, latencies, count);
}

boost::shared_ptr<PacketDataUnit> parameter(const std::string& json)
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, json, 14, 1);
}

boost::shared_ptr<PacketDataUnit> request()
{
    return PacketDataUnit::getSharedInstance(PacketDataUnit::Request, std::vector<unsigned char>{1, 2, 3}, 2, 1);
}
} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number; the lower bound turns that, and negative counts,
    // into one operation.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    std::printf("Cancel of %d pending operations: time from the cancel to each completion\n", count);
    std::printf("| %-44s | %6s | %10s | %10s |\n", "case", "done", "median ms", "max ms");
    std::printf("|----------------------------------------------|--------|------------|------------|\n");
    // Builds a handler that ignores the result and records only the time. It refers to the
    // Latencies it was given, so it must not run after measure has returned.
    const auto packetHandler = [](Latencies& l)
    { return [&l](const boost::system::error_code&, boost::shared_ptr<PacketDataUnit>) { l.record(); }; };
    {
        // Each case has its own context, so no leftover handler of one case runs in the next. It
        // is declared before the bridge built on it and therefore destroyed after that pointer.
        boost::asio::io_context owner;
        auto bridge = boost::make_shared<SerialBridge>(owner);
        bridge->setAdapter(boost::make_shared<SilentSerialPort>());
        // The port never delivers a byte and no deadline is given, so the cancel is what is left
        // to end these reads.
        measure("serial bridge: reads on a silent port", count, owner,
                [&](Latencies& l)
                { bridge->asyncRead(4, kNoSerialDeadline, [&l](const boost::system::error_code&, std::vector<char>)
                                    { l.record(); }); },
                [&] { bridge->cancel(); }, std::chrono::milliseconds(50));
    }
    {
        boost::asio::io_context owner;
        auto bridge = boost::make_shared<CanBridge>(owner);
        bridge->setAdapter(boost::make_shared<EchoCanPort>());
        // No frames are sent here, and the port would not return them as received anyway:
        // getReceivedMessage always fails after its time-out.
        measure("CAN bridge: reads on a silent channel", count, owner,
                [&](Latencies& l)
                { bridge->asyncRead(kNoCanDeadline, [&l](const boost::system::error_code&, boost::shared_ptr<CanMessage>)
                                    { l.record(); }); },
                [&] { bridge->cancel(); }, std::chrono::milliseconds(50));
    }
    {
        boost::asio::io_context owner;
        auto bridge = boost::make_shared<SerialBridge>(owner);
        bridge->setAdapter(boost::make_shared<SilentSerialPort>());
        auto adapter = boost::make_shared<RaPacketAdapter>(bridge);
        // Both delays are requested before the measured requests start. At 60,000 ms against 50 ms
        // of settling, a delay that simply runs out cannot pass for a cancelled one.
        adapter->asyncPutRequest(parameter(R"({"param":"tx_delay_ms","value":60000})"),
                                 [](const boost::system::error_code&, boost::shared_ptr<PacketDataUnit>) {});
        adapter->asyncPutRequest(parameter(R"({"param":"rx_delay_ms","value":60000})"),
                                 [](const boost::system::error_code&, boost::shared_ptr<PacketDataUnit>) {});
        measure("RA adapter: requests in their tx delay", count, owner,
                [&](Latencies& l) { adapter->asyncPutRequest(request(), packetHandler(l)); },
                [&] { adapter->cancel(); }, std::chrono::milliseconds(50));
    }
    {
        boost::asio::io_context owner;
        auto bridge = boost::make_shared<CanBridge>(owner);
        bridge->setAdapter(boost::make_shared<EchoCanPort>());
        auto adapter = boost::make_shared<CanPacketAdapter>(bridge, 8);
        const auto ignore = [](const boost::system::error_code&, boost::shared_ptr<PacketDataUnit>) {};
        adapter->asyncPutRequest(parameter(R"({"param":"canid","sa":1,"ta":2,"id":2015,"isext":false})"), ignore);
        // The delay also has to outlast the settling, which is 500 ms here, ten times that of the
        // other cases, as every request first goes through the channel.
        adapter->asyncPutRequest(parameter(R"({"param":"tx_delay_ms","value":60000})"), ignore);
        // Each request is written and confirmed at once, then held in its delivery delay.
        measure("CAN adapter: confirmations in their tx delay", count, owner,
                [&](Latencies& l) { adapter->asyncPutRequest(request(), packetHandler(l)); },
                [&] { adapter->cancel(); }, std::chrono::milliseconds(500));
    }
    return 0;
}
