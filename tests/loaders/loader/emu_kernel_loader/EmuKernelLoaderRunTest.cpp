// The flasher loaders as plug-ins against the simulated target, inside a job of the loader engine, and
// cancelled from another thread while their sequence runs.
#include "RecordingProbe.h"

#include "emu/EmuAdapterFactory.h"
#include "emu/EmuAdapterHandle.h"
#include "emu/EmuScript.h"
#include "loaders/loader/EngineRecorder.h"
#include "loaders/loader/FakeLoader.h"
#include "loaders/loader/LoaderFactory.h"
#include "loaders/loader/emu_c29_loader/EmuC29Loader.h"

#include <boost/make_shared.hpp>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace emu_kernel_loader_run_test {

using emu_kernel_loader_test::RecordingProbe;

// Chip definitions for the loaders' "chip" parameter. The simulated target is given its data width
// separately when it is created, and each test keeps the two equal so that loader and target count
// addresses alike.
const std::string kC28Chip = R"({"chip":{"architecture":{"type":"c28x","data_width_bytes":2}}})";
const std::string kC29Chip = R"({"chip":{"architecture":{"type":"c29","data_width_bytes":1}}})";

// Makes an image whose bytes are all different for up to 256 of them, as i * 7 does not repeat
// modulo 256. It begins A0, A7, AE, B5, so swapped or shifted bytes show up when memory is read
// back.
boost::shared_ptr<ProgData> flasher(std::uint32_t address, std::size_t count, int width, std::uint32_t entry)
{
    auto data = boost::make_shared<ProgData>(false, width);
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 7));
    EXPECT_TRUE(data->addSegment(static_cast<int>(address), bytes));
    data->mStartAddress = entry;
    return data;
}

// Returns the whole file below the test data directory. A file that cannot be opened gives an
// empty text and no failure at this point.
std::string readFixture(const std::string& relativePath)
{
    std::ifstream file(std::string(TVX_TEST_DATA_DIR) + "/" + relativePath);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The reports of one loader, from whichever thread sends them.
class Reports
{
public:
    // The callback holds a plain pointer to this object, so the object has to outlive the loader's
    // last report. Each report must carry an event, since its data is read unconditionally.
    Loader::ProgressCallback callback()
    {
        return [this](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent> event)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStates.push_back(state);
            mEvents.push_back(event->data);
            mChanged.notify_all();
        };
    }
    // The final state, once it came within a generous deadline; -1 otherwise.
    int waitForFinal()
    {
        // The predicate is checked before waiting, so a final report that came earlier is not
        // missed. It runs with the lock held, which is why it calls final() and not finalState():
        // locking the mutex twice in one thread is not allowed.
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return final() >= 0; });
        return final();
    }
    // The final state so far; -1 before it came.
    int finalState()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return final();
    }
    // Returns a copy made under the lock, so the caller can go through it while further reports
    // arrive.
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    // Gives the first state other than Running; later reports do not change the answer. The caller
    // must hold mMutex.
    int final() const
    {
        for (const int state : mStates)
            if (state != Loader::Running)
                return state;
        return -1;
    }

    // Guards both vectors below; the callback may run on another thread than the one that asks.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<int> mStates;
    std::vector<std::string> mEvents;
};

// A loader plug-in with its parameters, the image and a network layer on `io`.
boost::shared_ptr<Loader> loaderOf(const std::string& module, const std::string& chip, const EmuAdapterHandle& port,
                                   boost::shared_ptr<ProgData> image, boost::asio::io_context& io)
{
    auto loader = createLoader(module);
    EXPECT_TRUE(loader);
    if (!loader)
        return loader;
    EXPECT_TRUE(loader->setParameter("chip", chip));
    EXPECT_TRUE(loader->setParameter("settings", R"({"settings":{}})"));
    // The port comes in by reference because the parameter text is the address of the caller's
    // handle. The loader takes its own share during this call.
    EXPECT_TRUE(loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&port)));
    EXPECT_TRUE(loader->setProgData(std::move(image)));
    std::unique_ptr<NetAdapter> net(new FakeNetAdapter(io));
    loader->setAdapter(net);
    return loader;
}

// Runs the loader on `io` in this thread until its final report; then lets go of it.
int runToEnd(Loader& loader, boost::asio::io_context& io)
{
    Reports reports;
    // Starting comes before the loop so that the context has work to run; restart() clears a
    // stopped state left by an earlier run.
    loader.start(reports.callback());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    io.restart();
    // Waits in slices of 100 ms so that the deadline is looked at even when no handler becomes
    // ready.
    while (reports.finalState() < 0 && std::chrono::steady_clock::now() < end)
        io.run_one_for(std::chrono::milliseconds(100));
    const int state = reports.finalState();
    // Cancelling makes the loader release its work on the context, and the drain below runs what
    // is left. Both must happen before this function returns, because the callback points to the
    // local reports. stopped() is true only if the context ran out of work within the 30 seconds.
    loader.cancel();
    io.restart();
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped()) << "the loader kept its io_context busy after cancel";
    return state;
}

std::vector<std::uint16_t> readUnits(EmuAdapter& port, std::uint32_t address, std::size_t count)
{
    // The filler makes a unit that the port did not write recognizable in a failure.
    std::vector<std::uint16_t> units(count, 0xDEAD);
    EXPECT_TRUE(port.readMemory(address, units.data(), static_cast<unsigned short>(count)));
    return units;
}

TEST(EmuKernelLoaderRun, C28xFlasherLandsInSimulatedRamWithThePcAtItsEntry)
{
    // Created with two bytes per address and without a script, so the loader takes its built-in
    // path and sets the program counter itself.
    const EmuAdapterHandle sim = EmuAdapterFactory::getInstance(
        EmuAdapterFactory::SimEmu, R"(sim:{"chip":{"architecture":{"data_width_bytes":2}}})");
    ASSERT_TRUE(sim->connect(false));
    ASSERT_FALSE(sim->hasScript());
    boost::asio::io_context io;
    const auto image = flasher(0x8000, 70, 2, 0x8010);
    auto loader = loaderOf("EmuLoader", kC28Chip, sim, image, io);
    ASSERT_TRUE(loader);
    EXPECT_EQ(runToEnd(*loader, io), Loader::Completed);

    const std::vector<std::uint8_t>& bytes = image->mSegments.begin()->second;
    const auto units = readUnits(*sim, 0x8000, 35);
    // Each unit holds two image bytes, the first one high: unit 0 is 0xA0A7, unit 1 is 0xAEB5.
    for (std::size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(units[i], bytes[2 * i] << 8 | bytes[2 * i + 1]) << i;
    unsigned int pc = 0;
    // Register 0 is the program counter here. It still reads as the entry 0x8010, not as the load
    // address 0x8000, after the run.
    ASSERT_TRUE(sim->readRegister(0, &pc));
    EXPECT_EQ(pc, 0x8010u);
    EXPECT_EQ(sim->getState(), EmuPort::StateRunning);
}

TEST(EmuKernelLoaderRun, C29FlasherLandsInSimulatedRamThroughTheTargetScript)
{
    const auto script = EmuScript::instance();
    ASSERT_TRUE(script->load(readFixture("emu_loaders/c29_answers.lua"))) << script->getLastError();
    const EmuAdapterHandle port = EmuAdapterFactory::getInstance(
        EmuAdapterFactory::SimEmu, R"(sim:{"chip":{"architecture":{"data_width_bytes":1}}})", script);
    ASSERT_TRUE(port->connect(false));
    ASSERT_TRUE(port->hasScript());
    // These set what the script answers when the loader asks it. They have to be in place before
    // the loader starts.
    for (const auto& [key, value] : {std::pair<const char*, const char*>{"script-revision", "2.0"},
                                     {"ramopen", "1"}, {"emubooten", "1"}})
        ASSERT_TRUE(script->setParameter(std::string("answer:") + key, value));

    boost::asio::io_context io;
    const auto image = flasher(0x20000000, 70, 1, 0x20000000);
    auto loader = loaderOf("EmuC29Loader", kC29Chip, port, image, io);
    ASSERT_TRUE(loader);
    EXPECT_EQ(runToEnd(*loader, io), Loader::Completed);

    const std::vector<std::uint8_t>& bytes = image->mSegments.begin()->second;
    const auto units = readUnits(*port, 0x20000000, bytes.size());
    // With one byte per address each unit is one image byte, so the two sequences compare directly
    // without pairing.
    EXPECT_EQ(units, std::vector<std::uint16_t>(bytes.begin(), bytes.end()));
    std::string log;
    ASSERT_TRUE(port->getInfo("log", log));
    // The script's log pins the order: the wait boot mode comes before RAM is opened, and the RAM
    // boot mode after it.
    EXPECT_EQ(log, "mode=bootload;bootmode=wait;ramopen=1;bootmode=ram;");
    EXPECT_EQ(port->getState(), EmuPort::StateRunning);
}

// The engine runs the last stage first: the flasher loader is stage 1, a test loader that would talk to
// the flasher stage 0.
struct EngineJob
{
    // Runs the whole job and joins the engine, so once the object exists the recorder and the
    // journal are complete and can be read without waiting.
    explicit EngineJob(const std::string& simFailures)
    {
        sim = EmuAdapterFactory::getInstance(EmuAdapterFactory::SimEmu, "sim:");
        EXPECT_TRUE(sim->connect(false));
        std::string reply;
        // Set after connect() has succeeded. The value "run" lets the download go through and
        // makes only the start of the flasher fail.
        EXPECT_TRUE(sim->setParameter("sim-fail", simFailures, reply));
        auto* next = new testing::NiceMock<FakeLoader>(0, journal, std::vector<Step>{report(Loader::Completed, 1.0)});
        std::unique_ptr<NetAdapter> adapter(new FakeNetAdapter(engine.loaderIo()));
        next->setAdapter(adapter);
        // The deleter goes through destroy(), the way loaders are disposed of, instead of a plain
        // delete.
        engine.loaders.push_back(boost::shared_ptr<Loader>(next, [](Loader* l) { l->destroy(); }));
        // The position in this vector is the stage index in the reports, so the order of the two
        // push_back calls matters.
        engine.loaders.push_back(loaderOf("EmuLoader", kC28Chip, sim, flasher(0x8000, 64, 2, 0x8000), engine.loaderIo()));
        engine.run(recorder.callback());
        engine.join();
    }

    // Members are destroyed in reverse order: the engine with its loaders goes before the journal
    // and the port they were given.
    EmuAdapterHandle sim;
    Journal journal;
    LoaderEngine engine;
    EngineRecorder recorder;
};

TEST(EmuKernelLoaderRun, NextStageStartsOnlyOnceTheFlasherRuns)
{
    EngineJob job("");
    const auto reports = job.recorder.reports();
    ASSERT_FALSE(reports.empty());
    // The vector's size stands for "not found"; the second condition in the loop keeps the first
    // hit from being overwritten.
    std::size_t firstOfNext = reports.size();
    for (std::size_t i = 0; i < reports.size(); ++i)
        if (reports[i].index == 0 && firstOfNext == reports.size())
            firstOfNext = i;
    ASSERT_LT(firstOfNext, reports.size());
    // Also protects the index firstOfNext - 1 below, which would wrap around at zero.
    ASSERT_GT(firstOfNext, 0u);
    for (std::size_t i = 0; i < firstOfNext; ++i)
        EXPECT_EQ(reports[i].index, 1) << i;
    EXPECT_EQ(reports[firstOfNext - 1].state, Loader::Completed);
    EXPECT_EQ(reports[firstOfNext - 1].event, "MemoryProgrammingCompleted");
    EXPECT_EQ(reports.back().index, 0);
    EXPECT_EQ(reports.back().state, Loader::Completed);
    const auto entries = job.journal.entries();
    // The journal shows that the second loader was really started, independently of the reports.
    EXPECT_NE(std::find(entries.begin(), entries.end(), "0 start"), entries.end());
}

TEST(EmuKernelLoaderRun, FailedFlasherEndsTheJob)
{
    EngineJob job("run");
    const auto reports = job.recorder.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().index, 1);
    EXPECT_EQ(reports.back().state, Loader::Failed);
    // The text joins the loader's own sentence and the port's error description with a blank.
    EXPECT_EQ(reports.back().event, R"(ErrorOccurred: {"error":"Unable to run the flasher. Simulated run failure."})");
    for (const auto& report : reports)
        EXPECT_EQ(report.index, 1);
    const auto entries = job.journal.entries();
    // No start entry for stage 0: the engine did not go on to the next loader after the failure.
    EXPECT_EQ(std::find(entries.begin(), entries.end(), "0 start"), entries.end());
}

TEST(EmuKernelLoaderRun, CancelFromAnotherThreadDoesNotInterruptTheSequence)
{
    auto probe = boost::make_shared<RecordingProbe>();
    probe->answer("script-revision", "2.0");
    const EmuAdapterHandle holder(probe);
    std::promise<void> inSequence;
    std::promise<void> canceled;
    std::shared_future<void> cancelDone = canceled.get_future().share();
    // Stops the I/O thread inside its first "reset" call until the test has cancelled, so the
    // cancel surely falls in the middle of the sequence. The flag lives behind a shared pointer so
    // that copies of the callback share it; a second set_value() on the promise would throw.
    probe->beforeEachCall(
        [&, first = std::make_shared<bool>(true)](const std::string& call)
        {
            // Only the loader's thread calls the probe.
            if (call != "reset" || !*first)
                return;
            *first = false;
            inSequence.set_value();
            cancelDone.wait();
        });

    boost::asio::io_context io;
    auto* loader = new EmuC29Loader();
    ASSERT_TRUE(loader->setParameter("chip", kC29Chip));
    ASSERT_TRUE(loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&holder)));
    // 40 bytes are cut into 32 + 8, which gives the two writes counted at the end.
    ASSERT_TRUE(loader->setProgData(flasher(0x20000000, 40, 1, 0)));
    std::unique_ptr<NetAdapter> net(new FakeNetAdapter(io));
    loader->setAdapter(net);
    Reports reports;
    loader->start(reports.callback());
    // The thread starts after start(), when the context already has work; on an idle context run()
    // would return at once.
    std::thread ioThread([&io] { io.run(); });

    ASSERT_EQ(inSequence.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Cancel first, release second: the other way round the sequence could finish before the
    // cancel arrives.
    loader->cancel();
    canceled.set_value();
    EXPECT_EQ(reports.waitForFinal(), Loader::Completed);
    // The cancel let go of the I/O context: its loop ends once the sequence has.
    ioThread.join();
    EXPECT_EQ(probe->count("run"), 1);
    EXPECT_EQ(probe->writes().size(), 2u);
    // Destroyed only after the join, when no handler can still be using the loader.
    loader->destroy();
}

} // namespace emu_kernel_loader_run_test
