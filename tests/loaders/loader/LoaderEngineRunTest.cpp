/*
 * Runs LoaderEngine with scripted fake loaders and checks the stage order, the reports reaching
 * the callback, the log file, and how cancel, join and destruction behave. FakeJob gives the
 * engine one fake per script and keeps a journal of what the fakes were asked to do, while
 * EngineRecorder collects the engine's reports. The run goes on in other threads, so a test sets
 * up the engine and job first, calls run, and joins before it reads the journal, reports or log.
 */
#include "EngineRecorder.h"
#include "FakeLoader.h"

#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using testing::_;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace
{

// Owns a temporary log file, which is removed on destruction. Tests declare it before the engine,
// so the engine is destroyed first and the file outlives it.
class TempFile
{
public:
    TempFile()
    {
        // A writable array, since mkstemp replaces the six X characters in place with the unique
        // name.
        char pattern[] = "/tmp/loader-engine-comlogXXXXXX";
        const int fd = mkstemp(pattern);
        close(fd);
        path = pattern;
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string text() const
    {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    std::string path;
};

// Keeps journal order and picks the start and final-stage entries, such as "2 start" or "0
// final-stage=1", so one comparison covers both the stage order and the parameter being set before
// the start.
std::vector<std::string> startsOf(const Journal& journal)
{
    std::vector<std::string> starts;
    for (const auto& entry : journal.entries())
        if (entry.find(" start") != std::string::npos || entry.find("final-stage") != std::string::npos)
            starts.push_back(entry);
    return starts;
}

} // namespace

// Overall progress is the number of finished loaders plus the running loader's own progress,
// divided by the loader count. Loader 1 at 0.5 comes after loader 2 has finished, so it reports (1
// + 0.5) / 3 = 0.5.
TEST(LoaderEngineRun, ThreeLoadersRunLastStageFirstWithOverallProgress)
{
    LoaderEngine engine;
    engine.banner = "Welcome";
    // The position of a script is its loader's index, so the last script listed is the first to
    // run.
    FakeJob job(engine, {{report(Loader::Completed, 1.0)},
                         {report(Loader::Running, 0.5), report(Loader::Completed, 1.0)},
                         {report(Loader::Running, 0.25), report(Loader::Completed, 1.0)}});
    // Only loader 0, the last to run, is told that it is the final stage. The expectations have to
    // be set before run starts calling the fakes from another thread.
    EXPECT_CALL(*job.fakes[0], setParameter("final-stage", "1")).Times(1);
    EXPECT_CALL(*job.fakes[1], setParameter(_, _)).Times(0);
    EXPECT_CALL(*job.fakes[2], setParameter(_, _)).Times(0);
    EngineRecorder recorder;
    engine.run(recorder.callback());
    engine.join();

    EXPECT_EQ(startsOf(job.journal), (std::vector<std::string>{"2 start", "1 start", "0 final-stage=1", "0 start"}));
    int runs = 0;
    for (const auto& entry : job.journal.entries())
    {
        if (entry.find(" runs on ") != std::string::npos)
        {
            ++runs;
            EXPECT_THAT(entry, HasSubstr("runs on Loader IoService"));
        }
    }
    EXPECT_EQ(runs, 3);

    const auto reports = recorder.reports();
    // One banner report, then two each from loaders 2 and 1 and one from loader 0.
    ASSERT_EQ(reports.size(), 6u);
    // The banner gets a line feed appended, which JSON escapes as a backslash and an n. It carries
    // progress 0 and the index of the loader about to run.
    EXPECT_EQ(reports[0].event, "Info: {\"info\":\"Welcome\\n\"}");
    EXPECT_EQ(reports[0].progress, 0.0);
    EXPECT_EQ(reports[0].index, 2);
    const struct
    {
        double progress;
        int index;
        Loader::LoaderState state;
    } expected[] = {
        {0.25 / 3, 2, Loader::Running},  {1.0 / 3, 2, Loader::Completed}, {0.5, 1, Loader::Running},
        {2.0 / 3, 1, Loader::Completed}, {1.0, 0, Loader::Completed},
    };
    for (std::size_t i = 0; i < 5; ++i)
    {
        EXPECT_DOUBLE_EQ(reports[i + 1].progress, expected[i].progress) << i;
        EXPECT_EQ(reports[i + 1].index, expected[i].index) << i;
        EXPECT_EQ(reports[i + 1].state, expected[i].state) << i;
    }
    // The fakes run on the loader thread, but their reports are handed over to the engine's own
    // thread before the callback sees them.
    for (const auto& report : reports)
        EXPECT_EQ(report.thread, "Engine IoService");
    // The engine gives up its loaders when the run ends.
    EXPECT_TRUE(engine.loaders.empty());
}

// With a single loader the overall progress equals the loader's own, and without a banner no extra
// report comes first.
TEST(LoaderEngineRun, OneLoaderJobIsToldItIsTheFinalStage)
{
    TempFile comlog;
    LoaderEngine engine;
    engine.comLog.mFileName = comlog.path;
    FakeJob job(engine, {{report(Loader::Running, 0.4), report(Loader::Completed, 1.0)}});
    EngineRecorder recorder;
    engine.run(recorder.callback());
    engine.join();

    EXPECT_EQ(startsOf(job.journal), (std::vector<std::string>{"0 final-stage=1", "0 start"}));
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_DOUBLE_EQ(reports[0].progress, 0.4);
    EXPECT_DOUBLE_EQ(reports[1].progress, 1.0);
    const std::string log = comlog.text();
    EXPECT_THAT(log, HasSubstr("  -> Done with loader 0 of 1"));
    EXPECT_THAT(log, HasSubstr("Loader engine is out of work."));
}

// Loader 2 finishes and loader 1 fails halfway, so loader 0 must never start. The failure is the
// last report and keeps the loader's own error event.
TEST(LoaderEngineRun, FailedLoaderEndsTheJob)
{
    TempFile comlog;
    LoaderEngine engine;
    engine.comLog.mFileName = comlog.path;
    FakeJob job(engine,
                {{report(Loader::Completed, 1.0)},
                 {report(Loader::Running, 0.5), report(Loader::Failed, 0.5, LoaderEvent::makeErrorOccurred("boom"))},
                 {report(Loader::Completed, 1.0)}});
    EngineRecorder recorder;
    engine.run(recorder.callback());
    engine.join();

    const auto reports = recorder.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().index, 1);
    EXPECT_EQ(reports.back().state, Loader::Failed);
    EXPECT_EQ(reports.back().event, R"(ErrorOccurred: {"error":"boom"})");
    EXPECT_THAT(job.journal.entries(), Not(Contains("0 start")));

    const std::string log = comlog.text();
    EXPECT_THAT(log, HasSubstr("* Elapsed milliseconds: "));
    EXPECT_THAT(log, HasSubstr("  -> Done with loader 1 of 3"));
    EXPECT_THAT(log, HasSubstr("Loader engine is out of work."));
    // The failed loader is logged as done before the engine logs its end, the same closing lines
    // as after a success.
    EXPECT_LT(log.find("Done with loader 1 of 3"), log.find("Loader engine is out of work."));
}

// Loader 1 reports once and then hangs until it is cancelled. The cancel itself produces no
// report, so the caller sees neither a Canceled nor a Failed state.
TEST(LoaderEngineRun, CancelStopsTheRunningLoaderAndSilencesIt)
{
    TempFile comlog;
    LoaderEngine engine;
    engine.comLog.mFileName = comlog.path;
    FakeJob job(engine, {{report(Loader::Completed, 1.0)}, {report(Loader::Running, 0.1), hangUntilCancel()}});
    EngineRecorder recorder;
    engine.run(recorder.callback());
    // Waits for the first report to arrive; an earlier cancel could silence it and leave no report
    // to count.
    ASSERT_TRUE(recorder.waitFor(1, Loader::Running));
    engine.cancel();
    engine.join();

    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Running);
    EXPECT_THAT(job.journal.entries(), Not(Contains("0 start")));
    const std::string log = comlog.text();
    EXPECT_THAT(log, HasSubstr("Loader engine actively shutting down (due to cancel)"));
    EXPECT_THAT(log, HasSubstr("Loader thread joined"));
    EXPECT_TRUE(engine.loaders.empty());

    // After the end both return at once.
    engine.cancel();
    engine.join();
    EXPECT_EQ(recorder.reports().size(), 1u);
}

// Calls made before the run must not leave a cancel pending that would stop the later run, which
// still delivers its one report.
TEST(LoaderEngineRun, CancelAndJoinBeforeAndAfterARunDoNothing)
{
    LoaderEngine engine;
    engine.cancel();
    engine.join();
    FakeJob job(engine, {{report(Loader::Completed, 1.0)}});
    EngineRecorder recorder;
    engine.run(recorder.callback());
    engine.join();
    engine.cancel();
    engine.join();
    EXPECT_EQ(recorder.reports().size(), 1u);
}

// No FakeJob fills the engine here. The failure arrives through the callback like that of a
// loader, and join still returns.
TEST(LoaderEngineRun, JobWithoutLoadersReportsOneFailure)
{
    LoaderEngine engine;
    EngineRecorder recorder;
    engine.run(recorder.callback());
    engine.join();
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Failed);
    EXPECT_EQ(reports[0].event, R"(ErrorOccurred: {"error":"The job has no loader."})");
}

TEST(LoaderEngineRun, DestroyingARunningEngineCancelsAndJoinsFirst)
{
    auto engine = std::make_unique<LoaderEngine>();
    FakeJob job(*engine, {{hangUntilCancel()}});
    EngineRecorder recorder;
    engine->run(recorder.callback());
    // The only step waits for a cancel, so this returns only if the destructor cancels before it
    // joins. The recorder and job are still alive while the threads end.
    engine.reset();
    EXPECT_TRUE(recorder.reports().empty());
}

// The callback runs on the engine's thread, which would wait for itself forever. Join detects this
// and throws resource_deadlock_would_occur.
TEST(LoaderEngineRun, JoinOnTheEngineThreadFailsInsteadOfWaiting)
{
    LoaderEngine engine;
    // One report means one callback call, which matters because a promise can be set only once.
    FakeJob job(engine, {{report(Loader::Completed, 1.0)}});
    std::promise<std::string> failure;
    engine.run(
        [&](double, int, Loader::LoaderState, boost::shared_ptr<LoaderEvent>)
        {
            try
            {
                engine.join();
                failure.set_value("joined");
            }
            catch (const std::system_error& error)
            {
                failure.set_value(error.code() == std::errc::resource_deadlock_would_occur ? "deadlock" : error.what());
            }
        });
    auto result = failure.get_future();
    // The time limit turns a real deadlock into a test failure instead of a hang.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), "deadlock");
    // The failed join leaves the run intact, so joining from the test's thread still works. It
    // also ends the callback's use of the captured promise.
    engine.join();
}
