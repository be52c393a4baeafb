// tvx-program-run <fixture directory> [watchdog seconds]
//
// The first programming run without a device: starts the XBL target simulator's host (tvx-xbl-target,
// beside this program) on a loopback TCP port, loads the engine library (bin/libKxTorvexImpl.so) as the
// tools do, opens the board's package, selects its configuration, sets the port and performs "program".
// Prints every record of the loader side as it arrives, then one result line. Exit status 0 when both
// sides completed.
#include "ChildProcess.h"
#include "torvex/impl/Torvex.h"

#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <rapidjson/document.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// The end of a job as its final record tells it: progress 1.0, or a non-empty "error".
struct JobEnd
{
    // Guards both ended and error: onRecords writes them from the engine's callback while main
    // waits on arrived and reads them.
    std::mutex mutex;
    std::condition_variable arrived;
    bool ended = false;
    std::string error;
};

// Takes one list of records as the engine delivers it, echoes it, and looks in each record's "val"
// object for the end of the job. Text that does not parse as a JSON array is still printed but
// cannot end the wait in main.
void onRecords(JobEnd& end, const std::string& list)
{
    std::cout << list << std::endl;
    rapidjson::Document document;
    if (document.Parse(list.c_str(), list.size()).HasParseError() || !document.IsArray())
        return;
    for (const auto& record : document.GetArray())
    {
        if (!record.IsObject() || !record.HasMember("val") || !record["val"].IsObject())
            continue;
        const auto& value = record["val"];
        // Only exactly 1.0 counts as done, so 0.99 leaves the job running; an integer 1 also
        // passes, because GetDouble converts it.
        const bool done =
            value.HasMember("progress") && value["progress"].IsNumber() && value["progress"].GetDouble() == 1.0;
        std::string error;
        if (value.HasMember("error") && value["error"].IsString())
            error = value["error"].GetString();
        // An error ends the job at whatever progress it arrives, so a failed run does not have to
        // sit out the watchdog.
        if (done || !error.empty())
        {
            std::lock_guard<std::mutex> lock(end.mutex);
            end.ended = true;
            end.error = error;
            end.arrived.notify_all();
        }
    }
}

int finish(const std::string& result, int status)
{
    std::cout << "Result: " << result << std::endl;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::cerr << "usage: tvx-program-run <fixture directory> [watchdog seconds]\n";
        return 2;
    }
    const fs::path fixtures = fs::absolute(argv[1]);
    // Text that is not a number parses as 0 and is raised to 1, as is a negative value: "abc" and
    // "-5" both give one second. The simulator gets the same count, and its host refuses anything
    // below 1.
    const auto watchdog = std::chrono::seconds(argc == 3 ? std::max(1L, std::strtol(argv[2], nullptr, 10)) : 120L);
    // Resolving the running executable makes the simulator and library paths independent of the
    // current directory.
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path library = here.parent_path() / "bin" / "libKxTorvexImpl.so";
    const fs::path boardPackage = fixtures / "xbl-board.raz";

    PortReservation reservation;
    if (reservation.port() == 0)
        return finish("no loopback port to be had", 1);
    const std::string serverPort = "socket:SERVER:" + std::to_string(reservation.port());
    const std::string port = "socket:127.0.0.1:" + std::to_string(reservation.port());
    ChildProcess simulator({(here / "tvx-xbl-target").string(), (fixtures / "xbl-target.raz").string(), serverPort,
                            std::to_string(watchdog.count())});
    if (!simulator.started())
        return finish("the simulator did not start: " + simulator.startError(), 1);
    // The engine must not be started before the server port is open. If set-up fails, the host
    // prints a result line without "ready", and that line goes into the message.
    const auto ready = simulator.readLine(ChildProcess::Clock::now() + 60s);
    if (!ready || ready->find("\"ready\"") == std::string::npos)
        return finish("the simulator did not open " + serverPort + (ready ? ": " + *ready : std::string()), 1);

    void* handle = dlopen(library.c_str(), RTLD_LAZY);
    if (handle == nullptr)
        return finish(std::string("the engine library did not load: ") + dlerror(), 1);
    auto getInstance = reinterpret_cast<TorvexGetInstance>(dlsym(handle, "getInstance"));
    Torvex* engine = getInstance ? getInstance() : nullptr;
    if (engine == nullptr)
        return finish("the engine library has no engine", 1);

    JobEnd end;
    std::string catalogue;
    std::string output;
    std::map<std::string, std::vector<std::string>> configurations;
    // From here each step runs only while result is 0, so the first failing code survives to the
    // check after performAction.
    int32_t result = engine->enable(16, [](const std::string&) {});
    if (result == 0)
        result = engine->activate(0, catalogue);
    if (result == 0)
        result = engine->openFile(boardPackage.string(), "");
    if (result == 0)
        result = engine->getConfigurations(configurations);
    // Exactly one key with one entry makes begin() and front() below valid and the choice
    // unambiguous.
    if (result == 0 && (configurations.size() != 1 || configurations.begin()->second.size() != 1))
    {
        engine->disable();
        return finish("the package does not hold exactly one configuration", 1);
    }
    if (result == 0)
        result = engine->setComInterface(configurations.begin()->first, configurations.begin()->second.front());
    if (result == 0)
    {
        engine->setPort(port);
        result = engine->prepareAction("program", output);
    }
    // A zero result does not yet mean success; the outcome comes through onRecords. The callback
    // holds a reference to end, which therefore has to outlive the run.
    if (result == 0)
        result = engine->performAction([&end](const std::string& list) { onRecords(end, list); });
    if (result != 0)
    {
        // The text is fetched before disable; -1 has its message in getLastError, other codes are
        // translated by number.
        const std::string text = result == -1 ? engine->getLastError() : engine->getResultText(result);
        engine->disable();
        return finish("the engine refused the run: " + text, 1);
    }

    bool ended = false;
    std::string error;
    {
        std::unique_lock<std::mutex> lock(end.mutex);
        // The predicate catches a final record that came before the wait began and ignores
        // spurious wake-ups; false means the watchdog expired with no end seen.
        ended = end.arrived.wait_for(lock, watchdog, [&end] { return end.ended; });
        error = end.error;
    }
    if (!ended)
        engine->cancelAction();
    engine->disable();

    // The simulator ends by itself after the reset request; a failed run leaves it waiting.
    if (!ended || !error.empty())
        simulator.signal(SIGTERM);
    // Each line gets a fresh 30 seconds, so the limit applies to the silence between lines, not to
    // the whole drain.
    while (simulator.readLine(ChildProcess::Clock::now() + 30s))
    {
    }
    const auto status = simulator.wait(ChildProcess::Clock::now() + 30s);
    // A missing status or death by a signal counts as not completed, as does any non-zero exit
    // code.
    const bool simulatorCompleted = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    // The loader's failures are reported first, because a simulator stopped by SIGTERM exits with
    // 3 and would otherwise hide the real cause.
    if (!ended)
        return finish("no final record within " + std::to_string(watchdog.count()) + " s", 1);
    if (!error.empty())
        return finish("programming failed: " + error, 1);
    if (!simulatorCompleted)
        return finish("the loader completed, the simulator did not", 1);
    return finish(boardPackage.filename().string() + " programmed into the XBL target simulator over " + port, 0);
}
