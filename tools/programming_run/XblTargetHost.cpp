// tvx-xbl-target <package> <port> [watchdog seconds]
//
// Plays the XBL target of a programming run: a bare loader engine runs the simulator's package on a
// server port ("socket:SERVER:<port>" or "ipc:server:<name>"). Standard output gets one JSON line per
// event: {"ready": port} once the port is open, then each report of the simulator, then {"result": ...}.
// Exit status: 0 completed, 1 failed, 2 bad arguments or set-up, 3 stopped by SIGINT/SIGTERM, 4 watchdog.
#include "core/RazBuilder.h"
#include "loaders/loader/LoaderEngine.h"
#include "loaders/loader/LoaderEvent.h"
#include "utils/ReservedStdout.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <thread>

namespace
{

std::mutex outputMutex;

void writeLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    reportStream() << line << std::endl;
}

std::string quoted(const std::string& text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string stateName(Loader::LoaderState state)
{
    switch (state)
    {
    case Loader::Completed:
        return "Completed";
    case Loader::Running:
        return "Running";
    case Loader::Canceled:
        return "Canceled";
    default:
        return "Failed";
    }
}

std::string reportLine(Loader::LoaderState state, double progress, const LoaderEvent& event)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("state");
    const std::string name = stateName(state);
    writer.String(name.c_str());
    writer.Key("progress");
    writer.Double(progress);
    writer.Key("event");
    const std::string type = LoaderEvent::typeName(event);
    writer.String(type.c_str());
    writer.EndObject();
    std::string line(buffer.GetString(), buffer.GetSize());
    // The event's payload is a compact JSON object already.
    if (!event.data.empty())
        line.insert(line.size() - 1, ",\"data\":" + event.data);
    return line;
}

struct Outcome
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    Loader::LoaderState state = Loader::Running;
};

} // namespace

int main(int argc, char** argv)
{
    redirectStdoutForReport();
    if (argc < 3 || argc > 4)
    {
        std::cerr << "usage: tvx-xbl-target <package> <port> [watchdog seconds]\n";
        return 2;
    }
    const std::string package = argv[1];
    const std::string port = argv[2];
    const long watchdogSeconds = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 120;
    if (watchdogSeconds <= 0)
    {
        std::cerr << "The watchdog needs a positive number of seconds.\n";
        return 2;
    }

    // The signals are taken by a thread of ours, never by an engine or adapter thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    boost::shared_ptr<ProgData> image;
    if (!RazBuilder::getProgDataFromRaz(package, "", "", image))
    {
        writeLine("{\"result\":\"Failed\",\"error\":" + quoted(RazBuilder::mStaticErrorString) + "}");
        return 2;
    }
    LoaderEngine engine;
    if (!engine.prepareJob(image, port, 0, ""))
    {
        writeLine("{\"result\":\"Failed\",\"error\":" + quoted(engine.errorText) + "}");
        return 2;
    }
    writeLine("{\"ready\":" + quoted(port) + "}");

    Outcome outcome;
    bool bannerPending = !engine.banner.empty();
    engine.run([&](double progress, int, Loader::LoaderState state, boost::shared_ptr<LoaderEvent> event) {
        if (!event)
            return;
        // The engine's first report is the package's banner, not the simulator's.
        if (bannerPending)
        {
            bannerPending = false;
            return;
        }
        writeLine(reportLine(state, progress, *event));
        if (state == Loader::Running)
            return;
        std::lock_guard<std::mutex> lock(outcome.mutex);
        outcome.done = true;
        outcome.state = state;
        outcome.ended.notify_all();
    });

    // A stop signal or the watchdog wakes the waiter below.
    bool stopped = false;
    std::thread signalWaiter([&] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) != 0)
            return;
        std::lock_guard<std::mutex> lock(outcome.mutex);
        stopped = true;
        outcome.ended.notify_all();
    });

    int status = 0;
    {
        std::unique_lock<std::mutex> lock(outcome.mutex);
        const bool ended = outcome.ended.wait_for(lock, std::chrono::seconds(watchdogSeconds),
                                                  [&] { return outcome.done || stopped; });
        if (outcome.done)
            status = outcome.state == Loader::Completed ? 0 : 1;
        else
            status = ended ? 3 : 4;
    }
    if (status >= 3)
        engine.cancel();
    engine.join();
    writeLine(status == 0   ? "{\"result\":\"Completed\"}"
              : status == 1 ? "{\"result\":\"Failed\"}"
              : status == 3 ? "{\"result\":\"Stopped\"}"
                            : "{\"result\":\"Watchdog\"}");

    // A waiter still waiting takes a stop signal sent to it alone; the outcome is settled by now.
    bool waiterDone = false;
    {
        std::lock_guard<std::mutex> lock(outcome.mutex);
        waiterDone = stopped;
    }
    if (!waiterDone)
        pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return status;
}
