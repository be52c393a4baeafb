// Many short jobs cancelled at random points: run under ThreadSanitizer (scripts/test.sh).
#include "EngineRecorder.h"
#include "FakeLoader.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>

TEST(LoaderEngineThreads, JobsCancelledAtRandomPoints)
{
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
            script.push_back(report(round % 7 == 0 ? Loader::Failed : Loader::Completed, 1.0));
            scripts.push_back(script);
        }
        FakeJob job(*engine, scripts);
        EngineRecorder recorder;
        engine->run(recorder.callback());
        std::this_thread::sleep_for(std::chrono::microseconds(wait(random)));
        engine->cancel();
        engine->join();
        if (round % 2 == 0)
            engine->cancel();
        engine.reset();

        // Reports stop with the run: each ends with a final state, or the cancel silenced the loader.
        const auto reports = recorder.reports();
        for (std::size_t i = 0; i + 1 < reports.size(); ++i)
            ASSERT_TRUE(reports[i].state == Loader::Running || reports[i].state == Loader::Completed) << round;
        for (const auto& report : reports)
            ASSERT_NE(report.state, Loader::Canceled) << round;
    }
}
