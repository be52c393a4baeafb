// The engine's entry points, its event-loop thread and the delivery of feedback records.
#include "EngineTestSupport.h"

#include <gmock/gmock.h>

#include <dlfcn.h>

#include <atomic>
#include <set>
#include <stdexcept>

namespace engine {
namespace {

using ::testing::ElementsAre;

// Follows the engine from its exported functions to the delivery of feedback records. Calls such
// as activate post records, and the thread that enable starts hands them to the callback in order;
// disable lets posted records out and then joins that thread. The tests therefore wait for a count
// or call disable before they compare. Result codes have fixed texts, except -1, whose text is the
// last error.
TEST(EngineLifecycle, OneEngineForTwoLibraryHandlesAndTheExportedVersion)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* first = loadEngine();
        ASSERT_NE(first, nullptr);
        Torvex* second = loadEngine();
        EXPECT_EQ(first, second);
        auto getInstance = reinterpret_cast<TorvexGetInstance>(dlsym(engineHandle(), "getInstance"));
        EXPECT_EQ(getInstance(), first);

        // The exported function gives a number, while the member of the same name below writes a
        // text; the two are checked separately.
        auto getVersion = reinterpret_cast<int (*)()>(dlsym(engineHandle(), "getVersion"));
        ASSERT_NE(getVersion, nullptr);
        EXPECT_EQ(getVersion(), 256);
        EXPECT_NE(dlsym(engineHandle(), "setLogger"), nullptr);

        std::string version = "previous";
        first->getVersion(version);
        EXPECT_EQ(version, "2.5.1-1");
    });
}

TEST(EngineLifecycle, UnsupportedModesChangeNothing)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector kept;
        ASSERT_EQ(engine->enable(0, kept.callback()), 0);

        RecordCollector refused;
        // Values next to the accepted modes 0 and 16, a further power of two and a negative one:
        // none is rounded or masked to a valid mode.
        for (int32_t mode : {1, 17, 32, -1})
        {
            EXPECT_EQ(engine->enable(mode, refused.callback()), -3) << mode;
        }
        EXPECT_EQ(engine->getResultText(-3), "Mode not supported.");

        // Mode 0 and the first callback still hold: the catalogue goes to `kept`.
        std::string catalogue;
        ASSERT_EQ(engine->activate(1, catalogue), 0);
        EXPECT_EQ(catalogue, R"([{"name":"start_server","label":"Start Server"}])");
        ASSERT_TRUE(kept.waitFor(2));
        engine->disable();
        // Exactly two, counted after disable, so no record can still be waiting when the refused
        // collector is checked for being empty.
        EXPECT_EQ(kept.records().size(), 2u);
        EXPECT_TRUE(refused.records().empty());
    });
}

TEST(EngineLifecycle, RecordsMadeBeforeTheFirstEnableGoNowhere)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        std::string catalogue;
        ASSERT_EQ(engine->activate(0, catalogue), 0); // mode 0 before enable: seven records wait

        RecordCollector collector;
        ASSERT_EQ(engine->enable(0, collector.callback()), 0);
        // Makes two known records after the seven early ones. Delivery keeps the order, so once
        // these two have arrived, any early record would already be in the list.
        ASSERT_EQ(engine->activate(1, catalogue), 0);
        ASSERT_TRUE(collector.waitFor(2));
        engine->disable();
        EXPECT_THAT(collector.records(), ElementsAre(R"([{"key":"action_disabled","val":"select_port"}])",
                                             R"([{"key":"action_disabled","val":"start_server"}])"));
    });
}

TEST(EngineLifecycle, ThousandRecordsArriveInOrderOnTheEngineThread)
{
    TempDir home;
    TempDir ccsBase;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->setSetting("ccs-base-path", ccsBase.path().string()), 0);
        RecordCollector collector;
        ASSERT_EQ(engine->enable(0, collector.callback()), 0);

        // The probe driver reports from a thread of its own.
        std::thread driver([] {
            // The text is the index and the flag alternates, so a lost, repeated or swapped record
            // shows up at its own position.
            for (int i = 0; i < 1000; ++i)
                ASSERT_TRUE(standInFireStatus(std::to_string(i), i % 2));
        });
        // All thousand statuses have been fired once this returns, but their delivery may still be
        // going on, hence the wait that follows.
        driver.join();
        ASSERT_TRUE(collector.waitFor(1000));
        engine->disable();

        const auto records = collector.records();
        ASSERT_EQ(records.size(), 1000u);
        for (int i = 0; i < 1000; ++i)
        {
            // For i = 3 the record carries "3" and "true", for i = 4 it carries "4" and "false".
            EXPECT_EQ(records[i], "[{\"key\":\"prepare_feedback\",\"val\":\"" + std::to_string(i) +
                                      "\"},{\"key\":\"prepare_uncancellable\",\"val\":\"" +
                                      (i % 2 ? "true" : "false") + "\"}]");
        }
        const auto threads = collector.threads();
        // A set of the delivering thread ids has one member if a single thread made all the calls.
        // The next check makes sure it is not the thread that runs the test.
        EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
        EXPECT_NE(threads.front(), std::this_thread::get_id());
    });
}

TEST(EngineLifecycle, DisableJoinsAndEnableAfterDisableDeliversAgain)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        RecordCollector first;
        ASSERT_EQ(engine->enable(0, first.callback()), 0);
        std::string catalogue;
        ASSERT_EQ(engine->activate(1, catalogue), 0);
        engine->disable(); // records already posted are still delivered before the thread ends
        // No waitFor is needed: the thread has been joined, so the collector cannot change any
        // more.
        EXPECT_EQ(first.records().size(), 2u);
        // Calling disable with no thread running is allowed and does nothing.
        engine->disable();

        RecordCollector second;
        ASSERT_EQ(engine->enable(16, second.callback()), 0);
        ASSERT_EQ(engine->enable(0, second.callback()), 0); // a second enable keeps the one thread
        ASSERT_EQ(engine->activate(1, catalogue), 0);
        ASSERT_TRUE(second.waitFor(2));
        engine->disable();
        EXPECT_EQ(second.records().size(), 2u);
        // The first collector stays at two, so enabling with another callback replaced the old one
        // instead of adding to it.
        EXPECT_EQ(first.records().size(), 2u);
    });
}

TEST(EngineLifecycle, DisableFromTheEngineThreadIsRefused)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // Shared ownership, because the engine keeps the callback and runs it on its own thread;
        // the captured copies keep these objects alive for as long as the callback exists.
        auto outcome = std::make_shared<std::string>();
        auto done = std::make_shared<RecordCollector>();
        auto notify = done->callback();
        auto first = std::make_shared<std::atomic<bool>>(true);
        ASSERT_EQ(engine->enable(0, [engine, outcome, notify, first](const std::string& record) {
            // exchange returns the old value, so only the first record tries to disable the engine
            // and later ones are just passed on.
            if (first->exchange(false))
            {
                try
                {
                    // A std::thread that joins itself throws std::system_error. The test relies on
                    // that exception coming out of disable, and it is caught here so that it does
                    // not leave the callback.
                    engine->disable();
                    *outcome = "joined itself";
                }
                catch (const std::system_error&)
                {
                    *outcome = "refused";
                }
            }
            // Must come after the outcome is written: the test thread reads the outcome as soon as
            // waitFor sees this record.
            notify(record);
        }), 0);
        std::string catalogue;
        ASSERT_EQ(engine->activate(1, catalogue), 0);
        // Only the first record is certain: the refused disable released the work guard, so a record that
        // activate posts after the loop ran out of work is not delivered.
        ASSERT_TRUE(done->waitFor(1));
        EXPECT_EQ(*outcome, "refused");

        // The refused disable released the work guard, so the thread leaves the loop; enable starts it anew.
        RecordCollector again;
        ASSERT_EQ(engine->enable(0, again.callback()), 0);
        ASSERT_EQ(engine->activate(1, catalogue), 0);
        // Both records arriving at the new collector show that the thread is running again and
        // that the failed join left nothing blocking.
        ASSERT_TRUE(again.waitFor(2));
        engine->disable();
    });
}

TEST(EngineLifecycle, ResultTextsAndTheLastError)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // -1 has no text of its own and is empty here because nothing has failed yet. Codes just
        // outside the known range, -8 and 1, share one fallback text.
        const std::pair<int32_t, const char*> table[] = {
            {0, "Success."}, {-1, ""}, {-2, "Invalid password."}, {-3, "Mode not supported."},
            {-4, "Feature not supported."}, {-5, "Feature not implemented."}, {-6, "Action not enabled."},
            {-7, "Invalid operation."}, {-8, "Undefine result code."}, {1, "Undefine result code."},
        };
        for (const auto& [code, text] : table)
            EXPECT_EQ(engine->getResultText(code), text) << code;

        std::string value;
        // Fails with -1 and so sets the last error, which getResultText(-1) then returns.
        ASSERT_EQ(engine->getSetting("no-such-setting", value), -1);
        EXPECT_EQ(engine->getResultText(-1), "Setting does not exist.");
        // Codes other than -1 leave the last error alone.
        std::string catalogue;
        // From here on, each call fails with a code other than -1, and the text from the missing
        // setting must still be there at the end.
        EXPECT_EQ(engine->activate(2, catalogue), -4);
        EXPECT_EQ(engine->enable(3, nullptr), -3);
        EXPECT_EQ(engine->setSelection("config", "{}"), -7);
        EXPECT_EQ(engine->reservedOperation1(), -5);
        EXPECT_EQ(engine->reservedOperation2(), -5);
        EXPECT_EQ(engine->getLastError(), "Setting does not exist.");
    });
}

TEST(EngineLifecycle, SmallOperations)
{
    TempDir home;
    runIsolated(home.path(), [] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        // The starting values are read before the setters run, so the later reads show that the
        // new values were really stored.
        EXPECT_EQ(engine->getAuxValue1(), 2331);
        EXPECT_FALSE(engine->getAuxValue2());
        EXPECT_EQ(engine->setAuxValue1(3334), 0);
        EXPECT_EQ(engine->setAuxValue2(true), 0);
        EXPECT_EQ(engine->getAuxValue1(), 3334);
        EXPECT_TRUE(engine->getAuxValue2());
        EXPECT_EQ(engine->getActionStatus(), 0);

        // Filled with two entries that are not expected back, to show that getFeatures replaces
        // the vector's contents instead of appending.
        std::vector<Torvex::TorvexFeature_t> features{Torvex::FeatureTiProbes, Torvex::FeatureTiProbes};
        engine->getFeatures(features);
        EXPECT_THAT(features, ElementsAre(Torvex::FeatureProgramming));

        // The kind "configuration" is accepted, whereas "config" is refused with -7 as an invalid
        // operation.
        EXPECT_EQ(engine->setSelection("configuration", R"({"a":1})"), 0); // nothing active: no change, 0

        // An empty callback in mode 16: records are dropped, nothing fails.
        ASSERT_EQ(engine->enable(16, nullptr), 0);
        // A marker text: activation in mode 16 gives no catalogue, so it must still be there
        // afterwards.
        std::string catalogue = "untouched";
        ASSERT_EQ(engine->activate(0, catalogue), 0);
        EXPECT_EQ(catalogue, "untouched");
        engine->disable();
    });
}

} // namespace
} // namespace engine
