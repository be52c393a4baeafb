// The engine's threads: many short jobs cancelled at random points, and the report filter asked on the
// loader's thread. Run under ThreadSanitizer (scripts/test.sh).
#include "EngineRecorder.h"
#include "FakeLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Each round builds one to three loaders with up to three steps of 0 to 2 ms and cancels after 0
// to 3 ms. The cancel can thus land before the first loader starts, in the middle of a run or
// after its end.
TEST(LoaderEngineThreads, JobsCancelledAtRandomPoints)
{
    // The fixed seed repeats the same scripts and waits in each run of the test; only the thread
    // timing differs.
    std::mt19937 random(2212);
    std::uniform_int_distribution<int> loaders(1, 3), steps(1, 3), delay(0, 2), wait(0, 3000);
    for (int round = 0; round < 200; ++round)
    {
        auto engine = std::make_unique<LoaderEngine>();
        std::vector<std::vector<Step>> scripts;
        for (int index = loaders(random); index > 0; --index)
        {
            std::vector<Step> script;
            for (int step = steps(random); step > 0; --step)
            {
                auto running = report(Loader::Running, 0.5);
                running.delayMs = delay(random);
                script.push_back(running);
            }
            // In every seventh round the loaders end with Failed, so the job also stops by itself
            // after the first loader to finish.
            script.push_back(report(round % 7 == 0 ? Loader::Failed : Loader::Completed, 1.0));
            scripts.push_back(script);
        }
        FakeJob job(*engine, scripts);
        EngineRecorder recorder;
        engine->run(recorder.callback());
        std::this_thread::sleep_for(std::chrono::microseconds(wait(random)));
        engine->cancel();
        engine->join();
        // Half of the rounds cancel once more after the join, when there is nothing left to stop.
        if (round % 2 == 0)
            engine->cancel();
        // Destroyed before the reports are read, while the recorder and job that its threads used
        // still exist.
        engine.reset();

        // Reports stop with the run: each ends with a final state, or the cancel silenced the loader.
        const auto reports = recorder.reports();
        // A Failed report may only be the last one. Comparing i + 1 with the size also holds for
        // an empty list, where size minus one would wrap around.
        for (std::size_t i = 0; i + 1 < reports.size(); ++i)
            ASSERT_TRUE(reports[i].state == Loader::Running || reports[i].state == Loader::Completed) << round;
        for (const auto& report : reports)
            ASSERT_NE(report.state, Loader::Canceled) << round;
    }
}

TEST(LoaderEngineThreads, ReportFilterDropsRunningReportsOnTheLoadersThread)
{
    LoaderEngine engine;
    const auto programmed = [](std::int32_t address) { return LoaderEvent::makeSomeMemoryProgrammed(address, 32); };
    FakeJob job(engine, {{report(Loader::Running, 0.5, programmed(1)), report(Loader::Running, 0.75, programmed(2)),
                          report(Loader::Completed, 1.0, programmed(3))},
                         {report(Loader::Running, 0.5, programmed(4)), report(Loader::Completed, 1.0)}});
    // Guards the list that the filter fills on the loader thread. The test reads it without the
    // lock only after join.
    std::mutex mutex;
    std::vector<std::string> asked;
    engine.setReportFilter(
        [&](double progress, int index, const LoaderEvent& event)
        {
            std::lock_guard<std::mutex> lock(mutex);
            // to_string writes six decimals, hence texts such as 0.250000 in the expected list.
            asked.push_back(currentThreadName() + " " + std::to_string(index) + " " + std::to_string(progress) + " " +
                            event.data);
            // Drops the reports of one address only.
            return event.data.find("\"address\":2,") != std::string::npos;
        });
    EngineRecorder recorder;
    engine.run(recorder.callback());
    engine.join();

    // Asked with what the engine callback would see, for running reports only.
    EXPECT_EQ(asked, (std::vector<std::string>{"Loader IoService 1 0.250000 {\"address\":4,\"len\":32}",
                                               "Loader IoService 0 0.750000 {\"address\":1,\"len\":32}",
                                               "Loader IoService 0 0.875000 {\"address\":2,\"len\":32}"}));
    const auto reports = recorder.reports();
    // Five reports were scripted, and only the one for address 2 at 0.875 is missing.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_DOUBLE_EQ(reports[0].progress, 0.25);
    EXPECT_DOUBLE_EQ(reports[1].progress, 0.5);
    EXPECT_DOUBLE_EQ(reports[2].progress, 0.75);
    EXPECT_EQ(reports[2].state, Loader::Running);
    EXPECT_DOUBLE_EQ(reports[3].progress, 1.0);
    EXPECT_EQ(reports[3].state, Loader::Completed);
    // A Completed report bypasses the filter and still carries its event.
    EXPECT_THAT(reports[3].event, testing::HasSubstr("\"address\":3,"));
}
