// The JSON-RPC dispatch against the scriptable fake engine loaded into the test process; the test thread
// plays the server's event-loop thread and runs the engine's posted feedback itself.
#include "torvex/server/TorvexServer.h"

#include "../cli/CliProcess.h"
#include "../cli/FakeEngineInProcess.h"
#include "torvex/impl/Torvex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace {

// Replies are compared as exact text, so the spacing counts: spaces inside the envelope, none
// inside the record. An accepted load with id 1 gets this same blank record as a status request on
// an idle server.
const std::string kFresh = R"({"jsonrpc": "2.0", "result": {"info":"","progress":0.0,"error":""}, "id": 1})";
const std::string kInvalid =
    R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid Request"}, "id": null})";

// The arguments go in unescaped. Progress is text so that "1.0" and "1" stay distinct, and id is
// raw JSON, so a string id must bring its own quotes, as in "\"x\"".
std::string record(const std::string& info, const std::string& progress, const std::string& error, const std::string& id = "1")
{
    return R"({"jsonrpc": "2.0", "result": {"info":")" + info + R"(","progress":)" + progress + R"(,"error":")" +
        error + R"("}, "id": )" + id + "}";
}

// A feedback text with the progress written exactly as given.
std::string feedback(const std::string& text, const std::string& progress, const std::string& error = "")
{
    // Progress is left unquoted, so "1" yields a JSON integer and "1.0" a floating-point number;
    // the server treats the two differently.
    return R"([{"key":"action_feedback","val":{"text":")" + text + R"(","progress":)" + progress +
        R"(,"error":")" + error + R"(","link":false}}])";
}

class ServerDispatch : public ::testing::Test
{
protected:
    ServerDispatch()
    {
        // The process id keeps test processes that run side by side apart. Tests within one
        // process reuse the name, which works because the destructor removes the directory.
        mDirectory = std::filesystem::temp_directory_path() / ("tvx-server-dispatch-" + std::to_string(::getpid()));
        std::filesystem::create_directories(mDirectory);
        mServer.useEngine(&mFake.engine());
    }
    ~ServerDispatch() override
    {
        mFake.engine().disable(); // joins the fake's feedback thread before the server goes
        std::filesystem::remove_all(mDirectory);
    }

    // Runs the whole dispatch synchronously on the test thread, so engine calls made while
    // handling the request are finished when the reply is returned.
    std::string call(const std::string& request)
    {
        std::string reply;
        mServer.handleRequest(request, reply);
        return reply;
    }
    std::string status() { return call(R"({"jsonrpc":"2.0","method":"get_status","id":1})"); }
    // The params are pasted in as raw JSON, which lets a test send an array or wrongly typed
    // members. The id is fixed at 1 to match kFresh and the default of record().
    std::string load(const std::string& params = R"({"file":"a.raz","port":"/dev/ttyX"})")
    {
        return call(R"({"jsonrpc":"2.0","method":"load","id":1,"params":)" + params + "}");
    }

    // Scripts the fake's feedback for the next run.
    void feed(const std::vector<std::string>& texts)
    {
        // Must come before the load whose run is to use it.
        mFake.set("TVX_FAKE_FEEDBACK", writeFeedbackFile(mDirectory.string(), texts));
    }
    // Runs the feedback the fake's thread posted, once it has sent all of it.
    void deliverFeedback()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            const auto calls = mFake.calls();
            // The log keeps its entries until clearLog(), so a second delivery within one test
            // would find the first run's "fed" and not wait at all.
            if (std::find(calls.begin(), calls.end(), "fed") != calls.end())
                break;
            // A fatal assertion in a helper leaves just the helper: the test goes on after a
            // timeout, and its later expectations fail as well.
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the fake engine never sent its feedback";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // An event loop that has run out of work stays stopped, and poll() would then return
        // without running anything; restart() clears that state. poll() runs what is ready and
        // does not block.
        mServer.eventLoop().restart();
        mServer.eventLoop().poll();
    }

    std::filesystem::path mDirectory;
    // Declared before mServer and therefore destroyed after it, because the server holds a pointer
    // to this object's engine.
    FakeEngineInProcess mFake;
    TorvexServer mServer;
};

TEST_F(ServerDispatch, MalformedRequestsGetTheFixedErrors)
{
    const std::string parseError =
        R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error"}, "id": null})";
    // The non-UTF-8 cases cover a stray 0xFF, the overlong form C0 AF, an escaped lone surrogate,
    // a surrogate encoded as ED A0 80 and a bare E9. An invalid envelope is answered with a null
    // id even if the request had a usable one, while "Method not found" echoes the id. The last
    // rows are valid: "get-status" works like "get_status", and a null id still gets a reply.
    const struct
    {
        std::string request;
        std::string reply;
    } cases[] = {
        {"", parseError},
        {"{", parseError},
        {"not json", parseError},
        {std::string("{\"jsonrpc\":\"2.0\",\"method\":\"get_status\",\"id\":1}\0x", 44), parseError},
        // Texts that are not UTF-8, raw or escaped, in the id (echoed by every reply), the method or the params.
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_status\",\"id\":\"a\xFF\"}", parseError},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"foo\",\"id\":\"\xC0\xAF\"}", parseError},
        {R"({"jsonrpc":"2.0","method":"foo","id":"\uD800"})", parseError},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_status\xED\xA0\x80\",\"id\":1}", parseError},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"load\",\"id\":1,\"params\":{\"file\":\"\xE9.raz\",\"port\":\"p\"}}",
            parseError},
        {R"([{"jsonrpc":"2.0","method":"get_status","id":1}])", kInvalid},
        {R"({"jsonrpc":"2.0","method":"get_status"})", kInvalid},
        {R"({"jsonrpc":"2.0","method":"get_status","id":{}})", kInvalid},
        {R"({"jsonrpc":"2.0","method":"get_status","id":true})", kInvalid},
        {R"({"jsonrpc":"2","method":"get_status","id":1})", kInvalid},
        {R"({"method":"get_status","id":1})", kInvalid},
        {R"({"jsonrpc":"2.0","method":5,"id":1})", kInvalid},
        {R"({"jsonrpc":"2.0","method":"foo","id":7})",
            R"({"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found"}, "id": 7})"},
        {R"({"jsonrpc":"2.0","method":"foo","id":"x"})",
            R"({"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found"}, "id": "x"})"},
        {R"({"jsonrpc":"2.0","method":"get-status","id":null})", record("", "0.0", "", "null")},
        {R"({"jsonrpc":"2.0","method":"get_status","id":"a\"b"})", record("", "0.0", "", R"("a\"b")")},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"get_status\",\"id\":\"\xC3\xA9\"}", record("", "0.0", "", "\"\xC3\xA9\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.request), c.reply) << c.request;
    // The status requests in the table count here too: they are answered from the server's own
    // state without asking the engine.
    EXPECT_TRUE(mFake.calls().empty());
}

TEST_F(ServerDispatch, LoadWithBadParamsChangesNothing)
{
    // Covers a missing port, a missing file, passphrases that are not strings under either name,
    // an array instead of an object, and a file that is a number. Each is refused as an invalid
    // request, not with an error code of its own.
    for (const char* params : {R"({"file":"a.raz"})", R"({"port":"p"})", R"({"file":"a.raz","port":"p","pass":5})",
             R"({"file":"a.raz","port":"p","passphrase":null})", R"(["a.raz","p"])", R"({"file":1,"port":"p"})"})
        EXPECT_EQ(load(params), kInvalid) << params;
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"load","id":1})"), kInvalid);
    EXPECT_TRUE(mFake.calls().empty());
    // A blank status shows that the refused loads left no record behind.
    EXPECT_EQ(status(), kFresh);
}

TEST_F(ServerDispatch, LoadRunsTheSixCallsWithTheFirstGroupsFirstEntry)
{
    // Each name splits into group and entry at the underscore. The group alpha sorts before zeta,
    // yet within alpha the listed order counts, so can2 is chosen and not can1.
    mFake.set("TVX_FAKE_CONFIGS", "zeta_uart,alpha_can2,alpha_can1");
    feed({});
    // With both spellings given, "pass" wins over "passphrase": openFile receives "first".
    EXPECT_EQ(load(R"({"file":"a.raz","port":"/dev/ttyX","pass":"first","passphrase":"second"})"), kFresh);
    deliverFeedback();
    const std::vector<std::string> expected{"openFile a.raz first", "getConfigurations", "setComInterface alpha can2",
        "setPort /dev/ttyX", "prepareAction program ", "performAction"};
    auto calls = mFake.calls();
    // "fed" is the marker of the fake's feedback and not one of the load's calls, so it is removed
    // before the sequence is compared.
    calls.erase(std::remove(calls.begin(), calls.end(), "fed"), calls.end());
    EXPECT_EQ(calls, expected);
}

TEST_F(ServerDispatch, LoadFailuresTravelAsTheResultsError)
{
    const struct
    {
        const char* variable;
        const char* value;
        std::string error;
    } cases[] = {
        {"TVX_FAKE_CONFIGS", "-", "No target choices available for this file."},
        {"TVX_FAKE_OPEN", "-2", "Invalid password."},
        {"TVX_FAKE_PREPARE", "-6", "Action not enabled."},
        {"TVX_FAKE_PERFORM", "-7", "Invalid operation."},
    };
    for (const auto& c : cases)
    {
        mFake.set(c.variable, c.value);
        // An engine failure comes back in the error member of an ordinary result, not as a
        // JSON-RPC error. The next case's load is taken again, so a failed load does not leave the
        // server busy.
        EXPECT_EQ(load(), record("", "0.0", c.error)) << c.variable;
        EXPECT_EQ(status(), kFresh) << "the failure was handed out by the load's reply";
        // Restores a working value so that the next case fails by its own variable alone. The
        // configurations need a usable entry; the other variables are return codes, where 0 lets
        // the call succeed.
        mFake.set(c.variable, c.variable == std::string("TVX_FAKE_CONFIGS") ? "T_serial" : "0");
    }
}

TEST_F(ServerDispatch, ARunReportsUntilItsFinalRecord)
{
    feed({feedback("", "0.25"), feedback("", "0.5"), feedback("Erasing", "0.5"), feedback("", "1"),
        feedback("Done", "1.0")});
    EXPECT_EQ(load(), kFresh);
    deliverFeedback();
    // Each progress-only record still oldest was overtaken by the next one; the integer 1 is no record.
    EXPECT_EQ(status(), record("Erasing", "0.5", ""));
    EXPECT_EQ(status(), record("Done", "1.0", ""));
    // With no record left, the reply is a blank one that carries the last progress, here 1.0.
    EXPECT_EQ(status(), record("", "1.0", ""));
    feed({});
    // The new load also sets the progress back, from 1.0 to 0.0.
    EXPECT_EQ(load(), kFresh) << "the run has ended: a new load is taken";
}

TEST_F(ServerDispatch, AnIntegerProgressNeitherEndsTheRunNorAddsARecord)
{
    feed({feedback("", "1")});
    EXPECT_EQ(load(), kFresh);
    deliverFeedback();
    EXPECT_EQ(status(), kFresh);
    // The refusal proves that the run is still going on. Its record has progress 0.0 and goes
    // straight into the reply.
    EXPECT_EQ(load(), record("", "0.0", "Programming already in progress"));
}

TEST_F(ServerDispatch, AFailureEndsTheRun)
{
    feed({feedback("", "0.5"), feedback("", "0.5", "Target not responding.")});
    EXPECT_EQ(load(), kFresh);
    deliverFeedback();
    // The progress-only record at 0.5 was overtaken by the failure, so the first status already
    // shows the error. The error is handed out once; the next reply keeps just the progress.
    EXPECT_EQ(status(), record("", "0.5", "Target not responding."));
    EXPECT_EQ(status(), record("", "0.5", ""));
}

// Refusing a load during a run, and answering "version", keep the run's records for its client.
TEST_F(ServerDispatch, VersionAndABusyLoadKeepTheRunsRecords)
{
    mFake.set("TVX_FAKE_VERSION", "2.5.1-1");
    feed({feedback("Erasing", "0.5"), feedback("", "0.5", "Target not responding.")});
    EXPECT_EQ(load(), kFresh);
    deliverFeedback();
    EXPECT_EQ(status(), record("Erasing", "0.5", ""));
    // The version travels in the info member with progress 0.0, although the run stands at 0.5.
    // The failure queued behind "Erasing" must survive this request and appear in the next status.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"version","id":2})"), record("2.5.1-1", "0.0", "", "2"));
    EXPECT_EQ(status(), record("", "0.5", "Target not responding."));
    EXPECT_EQ(status(), record("", "0.5", ""));
}

TEST_F(ServerDispatch, ABusyLoadIsRefusedWithoutTouchingTheRun)
{
    feed({feedback("Erasing", "0.5")}); // no final record: the run goes on
    EXPECT_EQ(load(), kFresh);
    deliverFeedback();
    // Drops the first load's calls, so that an empty log afterwards speaks for the refused load
    // alone.
    mFake.clearLog();
    EXPECT_EQ(load(), record("", "0.0", "Programming already in progress"));
    EXPECT_TRUE(mFake.calls().empty()) << "no engine call for a refused load";
    EXPECT_EQ(status(), record("Erasing", "0.5", ""));
    EXPECT_EQ(status(), record("", "0.5", "")) << "the last progress stays the run's";
}

TEST_F(ServerDispatch, ShutdownDisablesTheEngineAndAnswersOk)
{
    // The engine is already disabled when the reply is returned. The fixture's destructor disables
    // it once more, so the fake has to accept a second call.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"shutdown","id":1})"), record("ok", "0.0", ""));
    const auto calls = mFake.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "disable"), calls.end());
}

TEST_F(ServerDispatch, MalformedFeedbackIsDroppedFromItsFirstBadElement)
{
    const std::string good = R"({"key":"action_feedback","val":{"text":"a","progress":0.5,"error":""}})";
    // Two texts are no array of feedback at all. In the third, the good element before the unknown
    // key is kept and the one after it is lost. The fourth has its progress as a string. One
    // record remains, so the second status is blank.
    feed({"not json", "{}", "[" + good + R"(,{"key":"other","val":{}},)" + good + "]",
        R"([{"key":"action_feedback","val":{"text":"b","progress":"0.7","error":""}}])"});
    EXPECT_EQ(load(), kFresh);
    deliverFeedback();
    EXPECT_EQ(status(), record("a", "0.5", ""));
    EXPECT_EQ(status(), record("", "0.5", ""));
}

// Seeded random mutations of a load: a request refused with an error reaches no engine operation.
TEST_F(ServerDispatch, RandomRequestsAreAnsweredAndErrorsChangeNothing)
{
    const std::string load =
        R"({"jsonrpc":"2.0","method":"load","id":1,"params":{"file":"a.raz","port":"p","pass":"x"}})";
    mFake.set("TVX_FAKE_PERFORM", "-7"); // no run thread: every engine call is logged before the reply
    const std::string symbols = "{}[]\":,-0123456789.eEtrufalsn\\ \x01\xff";
    // A fixed seed, with a generator whose sequence the standard defines, makes a failing round
    // repeatable.
    std::mt19937 random(2212);
    for (int round = 0; round < 600; ++round)
    {
        std::string request = load;
        for (int edits = 1 + int(random() % 4); edits > 0; --edits)
        {
            // The modulo needs a non-empty request, which is why an edit that erased everything is
            // followed by putting back a "{".
            const std::size_t at = random() % request.size();
            switch (random() % 3)
            {
            case 0: request[at] = symbols[random() % symbols.size()]; break;
            // erase() stops at the end of the string, so a count of up to 8 is fine at any
            // position.
            case 1: request.erase(at, 1 + random() % 8); break;
            default: request.insert(at, 1, symbols[random() % symbols.size()]); break;
            }
            if (request.empty())
                request = "{";
        }
        const std::size_t callsBefore = mFake.calls().size();
        const std::string reply = call(request);
        // A mutation may leave a valid load, for example with just the file name changed, and that
        // one may call the engine. Such replies are skipped; the checks below concern errors.
        if (reply.rfind(R"({"jsonrpc": "2.0", "result": )", 0) == 0)
            continue;
        // The prefix ends at "-3" so that it matches all three error codes: -32700, -32600 and
        // -32601.
        ASSERT_EQ(reply.rfind(R"({"jsonrpc": "2.0", "error": {"code": -3)", 0), 0u) << request << " -> " << reply;
        ASSERT_EQ(mFake.calls().size(), callsBefore) << request;
    }
}

} // namespace
