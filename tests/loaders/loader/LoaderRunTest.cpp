// The loader kit: one final report per run, the start without an adapter, exchanges with resends and
// refusals, failures that arrive while the adapter is being cancelled, what cancel() lets go of, and the
// writes of the mailbox transport into a probe's RAM.
#include "loaders/loader/LoaderMailbox.h"
#include "loaders/loader/LoaderRun.h"
#include "support/FakeProbe.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace
{

using Unit = boost::shared_ptr<NetDataUnit>;

// A network adapter whose completions the test makes. Its cancel, like the network layers', shows only
// once its own step has run on the I/O context.
class HandNetAdapter : public NetAdapter
{
public:
    // The put stays open until the test calls completePut(). `puts` keeps the units and only
    // grows, while `putHandlers` loses an entry per completion, so the first counts the requests
    // made and the second those still open.
    void asyncPutRequest(const Unit& request, NetHandler handler) override
    {
        puts.push_back(request);
        putHandlers.push_back(std::move(handler));
    }
    // Records the time-out but starts no timer: a wait ends when the test calls completeWait(),
    // with kTimedOut if it is to look like a time-out.
    void asyncGetIndication(unsigned int timeoutMs, NetHandler handler) override
    {
        waits.push_back(timeoutMs);
        waitHandlers.push_back(std::move(handler));
    }
    // `cancels` rises at once, but isCanceled() answers false until the posted step has run.
    // Parked handlers stay parked, so the test decides whether a cancelled request still
    // completes.
    void cancel() override
    {
        ++cancels;
        boost::asio::post(io, [this] { canceled = true; });
    }
    bool isCanceled() override { return canceled; }
    void getErrorCounters(int* first, int* second) override { *first = *second = 0; }
    boost::asio::io_context* getIoContext() override { return &io; }
    void setLogHandler(boost::function<void(std::string)>, int, int) override {}

    // Completes the oldest open put, which must exist, as front() of an empty deque is undefined.
    // A transport error comes with an empty unit; a refusal by the device is a success code whose
    // confirmation carries NetDataUnit::Error.
    void completePut(const boost::system::error_code& code, NetDataUnit::NetDataUnitResult result = NetDataUnit::Ok)
    {
        // Moved out and popped before the call, because the handler may put again and push onto
        // the same deque.
        auto handler = std::move(putHandlers.front());
        putHandlers.pop_front();
        handler(code, code ? Unit() : NetDataUnit::getSharedInstance(NetDataUnit::Confirmation, result, 1, 0));
    }
    // Ends the oldest open wait, under the same rules as completePut(). The last two arguments of
    // the indication are the reverse of those in the tests' requests.
    void completeWait(const boost::system::error_code& code, std::vector<unsigned char> bytes = {})
    {
        auto handler = std::move(waitHandlers.front());
        waitHandlers.pop_front();
        handler(code, code ? Unit() : NetDataUnit::getSharedInstance(NetDataUnit::Indication, std::move(bytes), 0, 1));
    }
    // A context that has run out of work is stopped, and poll() would then run nothing, hence the
    // restart(). poll() runs what is ready without waiting, so a timer that is not yet due does
    // not fire here.
    void settle()
    {
        io.restart();
        io.poll();
    }

    // Declared first and so destroyed last: the parked handlers, with whatever they hold, go while
    // the context still exists.
    boost::asio::io_context io;
    std::vector<Unit> puts;
    std::vector<unsigned> waits;
    std::deque<NetHandler> putHandlers;
    std::deque<NetHandler> waitHandlers;
    int cancels = 0;
    bool canceled = false;
};

// What the tests keep of one progress callback. The event's type and data are copied and the
// progress value is dropped.
struct Report
{
    Loader::LoaderState state;
    int type;
    std::string data;
};

// A loader whose steps the test gives: the kit's operations made public.
class KitLoader : public LoaderRun
{
public:
    explicit KitLoader(RunOptions options) : LoaderRun("KitLoader", "", options) {}

    bool setParameter(const std::string&, const std::string&) override { return true; }
    bool setProgData(boost::shared_ptr<ProgData>) override { return true; }
    // The lambda looks up `firstStep` when it runs, not when start() is called, so a step set
    // before start() is the one used.
    void start(ProgressCallback callback) override { startRun(std::move(callback), [this] { firstStep(); }); }

    using LoaderRun::ExchangeRules;
    using LoaderRun::RunOptions;
    using LoaderRun::exchange;
    using LoaderRun::fail;
    using LoaderRun::finish;
    using LoaderRun::holdsIo;
    using LoaderRun::report;
    using LoaderRun::sendParameter;
    using LoaderRun::transport;

    // The fixture calls this before setAdapter() and start(), so the first step already finds the
    // mailbox behind transport().
    LoaderMailbox& useMailbox() { return useTransport<LoaderMailbox>(); }

    // With this empty default the run starts and stays open, which lets a test drive it from
    // outside.
    std::function<void()> firstStep = [] {};
};

class LoaderRunTest : public testing::Test
{
public:
    // A loader on a hand adapter, started: its first step has run.
    KitLoader& started(KitLoader::RunOptions options = {}, std::function<void(KitLoader&)> firstStep = {})
    {
        // Replaces the loader of the case before, so a table-driven test gets a new loader and
        // adapter per case. `reports` is not cleared here: the loops do that themselves.
        loader = std::make_unique<KitLoader>(options);
        KitLoader& kit = *loader;
        if (throughMailbox)
            mailbox = &kit.useMailbox();
        // The step is copied into the closure, since the parameter ends with this call. The
        // reference to `kit` holds because the closure lives inside that very loader.
        if (firstStep)
            kit.firstStep = [&kit, firstStep] { firstStep(kit); };
        // setAdapter() takes a std::unique_ptr<NetAdapter> by reference, so the pointer has to
        // change its type first. `net` is read before that move and keeps access to the test's own
        // members.
        auto adapter = std::make_unique<HandNetAdapter>();
        net = adapter.get();
        std::unique_ptr<NetAdapter> held = std::move(adapter);
        kit.setAdapter(held);
        // The event is read without a null check, so a report must bring one, a cancel's included;
        // its data is then the empty text the tables expect.
        kit.start([this](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent> event) {
            reports.push_back({state, event->type, event->data});
        });
        // Whatever start() has posted to the context runs here, before the caller gets the loader.
        net->settle();
        return kit;
    }

    // A run that went on (`finalState` below 0) reported nothing; one that ended gave one report, of that
    // state and data.
    void expectOutcome(int finalState, const std::string& finalData) const
    {
        if (finalState < 0)
        {
            EXPECT_TRUE(reports.empty());
            return;
        }
        // A failed ASSERT leaves this function, not the test that called it. It keeps reports[0]
        // from being read when there is no report.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].state, finalState);
        EXPECT_EQ(reports[0].data, finalData);
    }

    // Counts the reports whose state is not Running, so progress does not count as an end.
    int finalReports() const
    {
        int count = 0;
        for (const auto& report : reports)
            count += report.state != Loader::Running;
        return count;
    }

    std::unique_ptr<KitLoader> loader;
    HandNetAdapter* net = nullptr; // owned by the loader
    bool throughMailbox = false;
    LoaderMailbox* mailbox = nullptr; // owned by the loader
    std::vector<Report> reports;
};

// The three codes take different paths: timed_out leads to a resend while attempts are left,
// operation_aborted ends the run as Canceled, and broken_pipe ends it as Failed.
const boost::system::error_code kTimedOut = boost::asio::error::timed_out;
const boost::system::error_code kAborted = boost::asio::error::operation_aborted;
const boost::system::error_code kBroken = boost::asio::error::broken_pipe;

// The first final report wins. After fail(), neither the finish() with Completed nor the late
// report() adds an entry, so `reports` holds the Running one and the failure.
TEST_F(LoaderRunTest, OneFinalReportPerRunAndNothingAfterIt)
{
    KitLoader& kit = started();
    kit.report(LoaderEvent::makeConnectionEstablished());
    kit.fail("First.");
    kit.finish(Loader::Completed, LoaderEvent::makeApplicationLaunched());
    kit.report(LoaderEvent::makeInfo("late"));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].state, Loader::Running);
    EXPECT_EQ(reports[1].state, Loader::Failed);
    EXPECT_EQ(reports[1].data, LoaderEvent::makeErrorOccurred("First.")->data);
    // Sends of an ended run do nothing.
    kit.sendParameter("{}", [] {}, {"refused"});
    EXPECT_TRUE(net->puts.empty());
}

// Built by hand, because started() would supply an adapter. Without one there is no context to run
// steps on, so the failure must have arrived by the time start() returns.
TEST_F(LoaderRunTest, StartWithoutAdapterIsOneLinkFailure)
{
    KitLoader kit({.holdsIo = true});
    kit.start([this](Loader::LoaderState state, double, boost::shared_ptr<LoaderEvent> event) {
        reports.push_back({state, event->type, event->data});
    });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Failed);
    EXPECT_EQ(reports[0].data, R"({"error":"No network adapter.","link":true})");
    // The options asked to hold the context, yet a run that failed at its start holds none.
    EXPECT_FALSE(kit.holdsIo());
    // Nothing is checked after this call: it just has to return although there is no adapter to
    // cancel.
    kit.cancel();
}

// The rules allow three attempts of 300 ms. Each round below completes the put and then times out
// the wait; the third time-out brings the failure instead of a fourth put. The `true` beside "No
// reply." is what adds "link":true to the report.
TEST_F(LoaderRunTest, ExchangeResendsAfterTimeOutsThenFailsWithTheNoReplyText)
{
    std::vector<std::string> replies;
    started({}, [&](KitLoader& kit) {
        kit.exchange(NetDataUnit::getSharedInstance(NetDataUnit::Request, std::string("?"), 1, 0),
                     {300, 3, {"No reply.", true, "Other.", false}, {}},
                     [&](const Unit& reply) { replies.push_back(reply->getDataAsString()); });
    });
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        SCOPED_TRACE(attempt);
        // In the first round this is the exchange's own put, in the next two the resend caused by
        // the time-out at the end of the round before.
        ASSERT_EQ(net->putHandlers.size(), 1u);
        net->completePut({});
        net->settle();
        ASSERT_EQ(net->waitHandlers.size(), 1u);
        // An upper bound, so a wait that asks for less than the full 300 ms passes too.
        EXPECT_LE(net->waits.back(), 300u);
        net->completeWait(kTimedOut);
        net->settle();
    }
    EXPECT_EQ(net->puts.size(), 3u);
    EXPECT_TRUE(replies.empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].data, R"({"error":"No reply.","link":true})");
}

TEST_F(LoaderRunTest, ExchangeOutcomes)
{
    // The judge sorts incoming units. Skip drops the unit and keeps waiting, Refusal ends the run
    // with the event it carries, and a default Verdict hands the unit to the reply handler.
    const loader::ReplyJudge judge = [](const NetDataUnit& unit) {
        const std::string text = unit.getDataAsString();
        if (text == "echo")
            return loader::Verdict{loader::Verdict::Skip, {}};
        if (text == "no")
            return loader::Verdict{loader::Verdict::Refusal, LoaderEvent::makeNegativeAcknowledge(7, 9)};
        return loader::Verdict{};
    };
    const struct
    {
        const char* name;
        // Plays the device's part step by step. The settle() calls between steps let the loader
        // open its next wait, since completing one that is not there would read an empty deque.
        std::function<void(HandNetAdapter&)> device;
        std::vector<std::string> replies;
        int finalState; // -1: no final report
        std::string finalData;
    } cases[] = {
        {"reply after an echo",
         [](HandNetAdapter& net) {
             net.completePut({});
             net.settle();
             net.completeWait({}, {'e', 'c', 'h', 'o'});
             net.settle();
             net.completeWait({}, {'o', 'k'});
         },
         {"ok"}, -1, ""},
        {"refusal", [](HandNetAdapter& net) {
             net.completePut({});
             net.settle();
             net.completeWait({}, {'n', 'o'});
         },
         {}, Loader::Failed, LoaderEvent::makeNegativeAcknowledge(7, 9)->data},
        {"put error", [](HandNetAdapter& net) { net.completePut(kBroken); }, {}, Loader::Failed,
         R"({"error":"Other."})"},
        {"aborted put", [](HandNetAdapter& net) { net.completePut(kAborted); }, {}, Loader::Canceled, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        reports.clear();
        std::vector<std::string> replies;
        started({}, [&](KitLoader& kit) {
            // One attempt and no resend. A put error uses the second text, "Other.", whose `false`
            // leaves the "link" member out; an aborted put uses neither text and ends as Canceled.
            kit.exchange(NetDataUnit::getSharedInstance(NetDataUnit::Request, std::string("?"), 1, 0),
                         {1000, 1, {"No reply.", true, "Other.", false}, judge},
                         [&](const Unit& reply) { replies.push_back(reply->getDataAsString()); });
        });
        c.device(*net);
        net->settle();
        EXPECT_EQ(replies, c.replies);
        // A run that goes on may have reported progress, so only final reports are counted. An
        // ended run must have its final report as the sole entry.
        if (c.finalState < 0)
        {
            EXPECT_EQ(finalReports(), 0);
        }
        else
        {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].state, c.finalState);
            EXPECT_EQ(reports[0].data, c.finalData);
        }
    }
}

// A failure that arrives while the adapter is being cancelled is the cancel's: a wait that the cancelled
// layer ends with timed_out neither resends nor fails. An exchange ends then with the cancel's report, or
// silently where the loader's run says so.
TEST_F(LoaderRunTest, FailureWhileCancellingCountsAsTheCancel)
{
    for (const bool silent : {false, true})
    {
        SCOPED_TRACE(silent);
        reports.clear();
        started({.exchangeCancelIsSilent = silent}, [](KitLoader& kit) {
            kit.exchange(NetDataUnit::getSharedInstance(NetDataUnit::Request, std::string("?"), 1, 0),
                         {1000, 5, {"No reply.", true, "Other.", true}, {}}, [](const Unit&) {});
        });
        net->completePut({});
        net->settle();
        // No settle() follows, so the step that sets `canceled` has not run when the time-out
        // arrives and isCanceled() is still false. With five attempts allowed, a time-out taken at
        // face value would resend and make `puts` 2.
        loader->cancel();
        net->completeWait(kTimedOut);
        net->settle();
        EXPECT_EQ(net->puts.size(), 1u);
        if (silent)
        {
            EXPECT_TRUE(reports.empty());
        }
        else
        {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].state, Loader::Canceled);
        }
    }
}

// The put is left open on purpose: completePut() is not called, so the Canceled report can come
// from nothing but cancelEndsRun.
TEST_F(LoaderRunTest, CancelLetsGoOfTheIoContextAndMayEndTheRun)
{
    KitLoader& kit = started({.holdsIo = true, .cancelEndsRun = true},
                             [](KitLoader& loader) { loader.sendParameter("{}", [] {}, {"refused"}); });
    ASSERT_EQ(net->puts.size(), 1u);
    EXPECT_TRUE(kit.holdsIo());
    kit.cancel();
    // Checked before settle(): the hold is dropped within cancel() itself, not in a step posted
    // for later.
    EXPECT_FALSE(kit.holdsIo());
    // The network layer dropped the request: no completion comes, the cancel ends the run.
    net->settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Canceled);
    // A second cancel after the end neither reaches the adapter, whose count stays 1, nor adds a
    // report.
    kit.cancel();
    net->settle();
    EXPECT_EQ(net->cancels, 1);
    EXPECT_EQ(reports.size(), 1u);
    // The 30 seconds are a limit, not a delay. With no work left run_for() returns at once and the
    // context is stopped; if something still held it, the call would use up its time and stopped()
    // would be false.
    net->io.restart();
    net->io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(net->io.stopped()) << "nothing holds the I/O context any more";
}

// A parameter message has no reply to wait for: the completion of its put decides. The device's
// refusal is in the confirmation's result, a failed transport in the error code.
TEST_F(LoaderRunTest, ParameterMessageOutcomes)
{
    const struct
    {
        const char* name;
        boost::system::error_code code;
        // Counts only beside a success code, since completePut() passes an empty unit with an
        // error.
        NetDataUnit::NetDataUnitResult result;
        int finalState; // -1: the run went on
        std::string finalData;
    } cases[] = {
        {"taken", {}, NetDataUnit::Ok, -1, ""},
        {"refused", {}, NetDataUnit::Error, Loader::Failed, R"({"error":"Refused."})"},
        {"put failed", kBroken, NetDataUnit::Ok, Loader::Failed, R"({"error":"Put failed.","link":true})"},
        {"aborted", kAborted, NetDataUnit::Ok, Loader::Canceled, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        reports.clear();
        bool next = false;
        started({}, [&](KitLoader& kit) {
            // "Refused." belongs to a confirmation with NetDataUnit::Error and "Put failed." to an
            // error code. An abort uses neither.
            kit.sendParameter(R"({"param":"baudrate", "value":1})", [&] { next = true; }, {"Refused."},
                              {"Put failed.", true});
        });
        ASSERT_EQ(net->puts.size(), 1u);
        EXPECT_EQ(net->puts[0]->mType, NetDataUnit::ChangeParameterRequest);
        EXPECT_EQ(net->puts[0]->mTA, 15u);
        net->completePut(c.code, c.result);
        net->settle();
        // The next step runs exactly when the run goes on; a run that ended must not call it.
        EXPECT_EQ(next, c.finalState < 0);
        expectOutcome(c.finalState, c.finalData);
    }
}

// A probe whose writes throw, as a driver's may.
class ThrowingProbe : public emu_test::FakeProbe
{
public:
    // Throws without calling the base class, so the probe's log shows no write. That is why "write
    // throws" expects 0 writes where "write fails" expects 1.
    bool writeMemory(unsigned int, unsigned short*, unsigned short) override { throw std::runtime_error("probe gone"); }
};

// A write through the mailbox: passive, one probe write, active, then the next step; each failure ends the run
// with the write's own text and state, and a cancel that arrives while the mailbox goes passive keeps the probe
// from writing.
TEST_F(LoaderRunTest, MailboxWriteOutcomes)
{
    enum class Fault
    {
        None,
        PassiveRefused,
        NoUnits,
        WriteFails,
        WriteThrows,
        NoEmulator,
        ActiveRefused,
        CanceledWhilePassive,
    };
    const struct
    {
        const char* name;
        Fault fault;
        // Chooses how a cancel during the passive step ends the run: `false` gives Canceled
        // without data, `true` gives Failed with the text meant for the active message.
        bool cancelFails;
        int finalState; // -1: the run went on
        std::string finalData;
        // 1 if the run ends before the active message is put, which includes a failed probe write;
        // 2 once that message has gone out, even if it is then refused.
        std::size_t messages; // mode messages put
        std::size_t writes;
    } cases[] = {
        {"written", Fault::None, false, -1, "", 2, 1},
        {"passive refused", Fault::PassiveRefused, false, Loader::Failed, R"({"error":"Passive."})", 1, 0},
        {"no units", Fault::NoUnits, false, Loader::Failed, R"({"error":"Written.","link":true})", 1, 0},
        {"write fails", Fault::WriteFails, false, Loader::Failed, R"({"error":"Written.","link":true})", 1, 1},
        {"write throws", Fault::WriteThrows, false, Loader::Failed, R"({"error":"Written.","link":true})", 1, 0},
        {"no emulator", Fault::NoEmulator, false, Loader::Failed, R"({"error":"Written.","link":true})", 1, 0},
        {"active refused", Fault::ActiveRefused, false, Loader::Failed, R"({"error":"Active."})", 2, 1},
        {"cancel while passive", Fault::CanceledWhilePassive, false, Loader::Canceled, "", 1, 0},
        {"cancel while passive fails", Fault::CanceledWhilePassive, true, Loader::Failed, R"({"error":"Active."})", 1, 0},
    };
    constexpr std::uint32_t kBuffer = 0x8000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        reports.clear();
        auto* probe = c.fault == Fault::WriteThrows ? new ThrowingProbe : new emu_test::FakeProbe;
        probe->allow(kBuffer, 4);
        probe->failWrites(c.fault == Fault::WriteFails);
        EmuAdapterHandle handle(probe);
        throughMailbox = true;
        bool next = false;
        started({}, [&](KitLoader& kit) {
            std::string message;
            if (c.fault != Fault::NoEmulator)
            {
                ASSERT_TRUE(mailbox->takeEmulator(formatEmuAdapterHandle(&handle), message)) << message;
            }
            LoaderTransport::RamWrite write{
                kBuffer,
                [&c]() -> std::optional<LoaderTransport::Units>
                {
                    // An empty optional means there is nothing to write: the run fails with the
                    // write's text, and the probe is not touched.
                    if (c.fault == Fault::NoUnits)
                        return std::nullopt;
                    return LoaderTransport::Units{1, 2, 3};
                },
                {"Passive."},
                {"Written.", true},
                {"Active."},
                c.cancelFails};
            ASSERT_TRUE(kit.transport().writesRam());
            kit.transport().writeRam(std::move(write), [&] { next = true; });
        });
        ASSERT_EQ(net->puts.size(), 1u);
        const std::string passive = R"({"param":"mode", "value":"passive"})";
        // Compares the message byte for byte, so the space after the comma counts too.
        EXPECT_EQ(net->puts[0]->getData(), std::vector<unsigned char>(passive.begin(), passive.end()));
        // The passive put is still open here. Its completion below reports success, and the run
        // must still not go on to the probe.
        if (c.fault == Fault::CanceledWhilePassive)
            loader->cancel();
        net->completePut({}, c.fault == Fault::PassiveRefused ? NetDataUnit::Error : NetDataUnit::Ok);
        net->settle();
        // The active message is open only where the write went through. In the other cases
        // completePut() would find an empty deque.
        if (net->putHandlers.size() == 1)
        {
            net->completePut({}, c.fault == Fault::ActiveRefused ? NetDataUnit::Error : NetDataUnit::Ok);
            net->settle();
        }
        EXPECT_EQ(net->puts.size(), c.messages);
        std::vector<emu_test::FakeProbe::Access> writes;
        // Other kinds of access in the log are left out, so reading the probe would not upset the
        // count.
        for (const auto& access : probe->log())
            if (access.kind == emu_test::FakeProbe::Kind::Write)
                writes.push_back(access);
        ASSERT_EQ(writes.size(), c.writes);
        if (c.fault == Fault::None)
        {
            EXPECT_EQ(writes[0].address, kBuffer);
            EXPECT_EQ(writes[0].words, (std::vector<std::uint16_t>{1, 2, 3}));
        }
        EXPECT_EQ(next, c.finalState < 0);
        expectOutcome(c.finalState, c.finalData);
        // The mailbox was given a pointer to `handle`, which ends with this iteration, so the
        // loader is destroyed first.
        loader.reset();
    }
}

// The link reaches no RAM: a write through it fails with the write's text.
TEST_F(LoaderRunTest, LinkWritesNoRam)
{
    // `throughMailbox` stays false, so the loader keeps its default transport. The write fails
    // before any mode message: `puts` is empty, and neither the passive nor the active text is
    // used.
    bool next = false;
    started({}, [&](KitLoader& kit) {
        EXPECT_FALSE(kit.transport().writesRam());
        kit.transport().writeRam({0x8000, [] { return std::optional<LoaderTransport::Units>(LoaderTransport::Units{1}); },
                                  {"Passive."}, {"Written.", true}, {"Active."}},
                                 [&] { next = true; });
    });
    EXPECT_TRUE(net->puts.empty());
    EXPECT_FALSE(next);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Loader::Failed);
    EXPECT_EQ(reports[0].data, R"({"error":"Written.","link":true})");
}

} // namespace
