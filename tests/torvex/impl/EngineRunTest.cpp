// Opening files, preparing and performing programming actions, and their feedback, through the engine
// library as the tools load it. The jobs run a scripted stand-in loader behind a real TCP port.
#include "EngineTestSupport.h"

#include "hex/SynchronizedRazIo.h"
#include "image/JsonParse.h"

#include <gmock/gmock.h>

#include <boost/filesystem/operations.hpp>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The mode given to enable decides the wording of the feedback. The same loader event reads
// "AccessingTarget" with kTool and "Connection for stage #1 established." with kPerson.
constexpr int32_t kTool = 16;
constexpr int32_t kPerson = 0;

// A loopback listener whose backlog takes the engine's port connection: the far end of the job's port.
class Listener
{
public:
    // The port stays zero in the bind, so the system picks a free one and getsockname reads it
    // back. Nothing accepts: the kernel completes connections on its own, and each one waits in
    // the backlog, which is why that is larger than the number of jobs a test runs.
    Listener()
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(mFd, 64);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    // Closing the socket ends the far end, so tests declare the listener before the engine's work
    // and keep it until the last job is over.
    ~Listener() { ::close(mFd); }
    std::string portText() const { return "socket:127.0.0.1:" + std::to_string(mPort); }

private:
    int mFd = -1;
    unsigned short mPort = 0;
};

// A loopback port that nobody listens on.
std::string closedPortText()
{
    // Binding and closing yields a number that was free a moment ago. Connections to it are
    // refused as long as no other process takes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "socket:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Runs a shell command and returns its standard output. Error output is included only if the
// command redirects it, and a command that fails marks the test as failed but still returns what
// it printed.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, count);
    // pclose waits for the command to end and gives its status, so files the command writes are
    // complete once run returns.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

// An Intel hex file of 32 bytes in the board's flash, made by srec_cat.
fs::path makeHex(const fs::path& directory, const std::string& name = "app.hex")
{
    // The end address is exclusive: 0x80020 - 0x80000 = 0x20, which is 32 bytes. The name can be
    // chosen so that a test can try an extension in capitals.
    const fs::path path = directory / name;
    run("srec_cat -generate 0x80000 0x80020 -repeat-string TVX -o '" + path.string() + "' -intel 2>&1");
    return path;
}

// The content of one action_feedback record. A warning travels in the text with an empty error, so
// a filled error marks the end of a job.
struct Feedback
{
    std::string text;
    double progress = 0;
    std::string error;
    // The exact comparison works because 1.0 has an exact binary form and is written as such.
    // Progress of 0.9 with an empty error is not final.
    bool final() const { return progress == 1.0 || !error.empty(); }
};

// Gives nothing for a list that is not JSON, holds more or fewer than one record, or has another
// key such as file_modified. The callers thereby also check that each list carries a single
// feedback record.
std::optional<Feedback> actionFeedback(const std::string& list)
{
    rapidjson::Document document;
    if (!parseJson(document, list) || !document.IsArray() || document.Size() != 1)
        return std::nullopt;
    const auto& element = document[0];
    if (!element.HasMember("key") || std::string(element["key"].GetString()) != "action_feedback")
        return std::nullopt;
    const auto& val = element["val"];
    // The strings are built with their lengths, so a NUL character inside a text would not cut it
    // short.
    return Feedback{std::string(val["text"].GetString(), val["text"].GetStringLength()), val["progress"].GetDouble(),
        std::string(val["error"].GetString(), val["error"].GetStringLength())};
}

// Every record list is JSON to python3 as well.
void expectValidJson(const std::vector<std::string>& records, const fs::path& directory)
{
    // One record per line works because a line break inside a JSON string is written as an escape.
    // Python's parser is a second opinion: it rejects raw control characters in strings, raises an
    // error, and the exit status then fails the check in run.
    const fs::path file = directory / "records.jsonl";
    std::string lines;
    for (const auto& record : records)
        lines += record + "\n";
    writeFile(file, lines);
    run("python3 -c 'import json,sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"): json.loads(l)' '" + file.string() +
        "'");
}

// Waits, as the tools do, for progress 1.0 or an error, with a limit; then a while for stragglers.
std::vector<Feedback> waitForEnd(const RecordCollector& job, std::chrono::seconds limit = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Counts the records already examined, so that each pass looks at the new ones only.
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Waits for one record more than seen, but for a second at most, so that the deadline is
        // checked even when a job has gone silent.
        job.waitFor(seen + 1, 1s);
        const auto records = job.records();
        bool ended = false;
        // Goes on through the whole batch after a final record, so that seen stays in step with
        // the list.
        for (; seen < records.size(); ++seen)
        {
            const auto feedback = actionFeedback(records[seen]);
            ended = ended || (feedback && feedback->final());
        }
        if (ended)
            break;
    }
    // Gives records that wrongly follow the final one time to arrive. Without the pause, the
    // checks that the final record is the last and the only one would prove little.
    std::this_thread::sleep_for(300ms);
    std::vector<Feedback> out;
    // The list is fetched anew to include those late records. After a timeout the result is simply
    // what has arrived, and the caller's checks have to notice the missing end.
    for (const auto& record : job.records())
    {
        const auto feedback = actionFeedback(record);
        EXPECT_TRUE(feedback) << record;
        if (feedback)
            out.push_back(*feedback);
    }
    return out;
}

// A script has one loader report per line. In these tests a line starting with 1 leaves the run
// going, 0 completes it, 2 ends it as cancelled and 3 ends it with an error. The progress comes
// next, then an event number and, for some, a JSON object with details. "hang" keeps the job from
// ending by itself.
void writeScript(const fs::path& directory, const std::string& script)
{
    const fs::path path = directory / "loader-script.txt";
    writeFile(path, script);
    // The path goes through the environment, so a test writes its script before it prepares the
    // job that is to follow it.
    setenv("TVX_TEST_LOADER_SCRIPT", path.c_str(), 1);
}

// Enabled, with the hex file open, the board configured and the port set.
Torvex* readyEngine(int32_t mode, const RecordCollector& host, const fs::path& file, const std::string& port)
{
    Torvex* engine = loadEngine();
    if (engine == nullptr)
        return nullptr;
    // The engine keeps this callback beyond the call, so the collector has to outlive its use. The
    // tests call disable at their end, before the collector goes out of scope.
    EXPECT_EQ(engine->enable(mode, host.callback()), 0);
    std::string catalogue;
    EXPECT_EQ(engine->activate(0, catalogue), 0);
    EXPECT_EQ(engine->openFile(file.string(), ""), 0) << engine->getLastError();
    EXPECT_EQ(engine->setComInterface("Board", "serial"), 0) << engine->getLastError();
    // The port is only noted here. An empty one is enough for tests that do not open it, such as
    // the firmware information.
    engine->setPort(port);
    return engine;
}

TEST(EngineFiles, OpeningFiles)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        std::vector<std::string> filters;
        engine->getFileFilters(filters);
        EXPECT_EQ(filters, (std::vector<std::string>{"*.raz", "*.hex", "*.out"}));

        // The error text set here is also the starting point for the later calls, which either
        // replace it or leave it alone.
        EXPECT_EQ(engine->openFile((work.path() / "missing.raz").string(), ""), -1);
        EXPECT_EQ(engine->getLastError(), "File not found.");

        // The capital extension must be recognised as "*.hex", and a passphrase given for a hex
        // file must do no harm.
        const fs::path hex = makeHex(work.path(), "APP.HEX");
        EXPECT_EQ(engine->openFile(hex.string(), "ignored"), 0) << engine->getLastError();
        ASSERT_EQ(engine->setComInterface("Board", "serial"), 0);
        // The given extension is replaced, so the package lands in x.raz and no x.bin appears. It
        // is saved with a passphrase for the checks below.
        ASSERT_EQ(engine->saveAsRaz((work.path() / "x.bin").string(), "secret"), 0) << engine->getLastError();
        const fs::path package = work.path() / "x.raz";
        ASSERT_TRUE(fs::exists(package));
        EXPECT_FALSE(fs::exists(work.path() / "x.bin"));

        // Contents and time stamp are both kept: rewriting identical bytes would show in the time
        // stamp alone.
        const std::string packageBytes = readFile(package);
        const auto packageTime = std::filesystem::last_write_time(package.string());
        // Sets the last error to a known text again, after the successful calls in between. The
        // wrong passphrase that follows has its own result, -2, and must leave that text in place.
        EXPECT_EQ(engine->openFile((work.path() / "missing.raz").string(), ""), -1);
        EXPECT_EQ(engine->openFile(package.string(), "wrong"), -2);
        EXPECT_EQ(engine->getResultText(-2), "Invalid password.");
        EXPECT_EQ(engine->getLastError(), "File not found.") << "a wrong passphrase leaves the last error";
        EXPECT_EQ(engine->openFile(package.string(), "secret"), 0) << engine->getLastError();
        EXPECT_EQ(readFile(package), packageBytes);
        EXPECT_EQ(std::filesystem::last_write_time(package.string()), packageTime) << "opening never writes";

        const fs::path damaged = work.path() / "damaged.raz";
        // Half a package cannot be read even with the right passphrase, and must give the general
        // failure -1 rather than -2. Only the start of the message is checked, as the rest depends
        // on where reading broke off.
        writeFile(damaged, packageBytes.substr(0, packageBytes.size() / 2));
        EXPECT_EQ(engine->openFile(damaged.string(), "secret"), -1);
        EXPECT_THAT(engine->getLastError(), StartsWith("Unable to read file. "));
    });
}

TEST(EngineFiles, WithoutTargetsOnlyPackagesOpen)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        // Loaded by hand instead of through loadEngine, because this copy of the library stands in
        // another directory, where it finds no target templates.
        void* handle = dlopen((stageDirectory() / "bare" / "libKxTorvexImpl.so").c_str(), RTLD_LAZY);
        ASSERT_NE(handle, nullptr) << dlerror();
        Torvex* engine = reinterpret_cast<TorvexGetInstance>(dlsym(handle, "getInstance"))();
        std::vector<std::string> filters;
        engine->getFileFilters(filters);
        EXPECT_EQ(filters, (std::vector<std::string>{"*.raz"}));
        // A perfectly good hex file is refused, and the reason names the missing templates rather
        // than the file.
        EXPECT_EQ(engine->openFile(makeHex(work.path()).string(), ""), -1);
        EXPECT_EQ(engine->getLastError(), "No target templates have been loaded.");
    });
}

TEST(EngineFiles, SignatureVerification)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        Torvex* engine = loadEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->openFile(makeHex(work.path()).string(), ""), 0);
        ASSERT_EQ(engine->setComInterface("Board", "serial"), 0);
        ASSERT_EQ(engine->saveAsRaz((work.path() / "plain.raz").string(), ""), 0) << engine->getLastError();

        std::string keySource;
        std::string message;
        // Starts as true, so that the false below must have been written by the call.
        bool isSigned = true;
        EXPECT_EQ(engine->verifyRazSignature((work.path() / "plain.raz").string(), "", keySource, isSigned, message), 0);
        EXPECT_EQ(keySource, "none");
        EXPECT_FALSE(isSigned);

        // The same payload signed with an Ed25519 key made by openssl (PKCS #8, Base64 of DER).
        const fs::path keyFile = work.path() / "key.der";
        run("openssl genpkey -algorithm ed25519 -outform DER -out '" + keyFile.string() + "'");
        // The -w0 option switches off line wrapping, so that the key is a single line of Base64
        // and can be passed on as it is.
        const std::string privateKey = run("base64 -w0 '" + keyFile.string() + "'");
        const std::string publicKey =
            run("openssl pkey -inform DER -in '" + keyFile.string() + "' -pubout -outform DER | base64 -w0");
        std::string payload;
        // Payload and passphrase are taken over unchanged, so that the two packages differ in the
        // signature and a difference in the results comes from that.
        SynchronizedRazIo plain(work.path() / "plain.raz");
        ASSERT_TRUE(plain.read(payload, "", "", 1000, nullptr)) << plain.lastError;
        const fs::path signedPath = work.path() / "signed.raz";
        SynchronizedRazIo writer(signedPath);
        ASSERT_TRUE(writer.write(payload, "", privateKey, 1000, nullptr)) << writer.lastError;

        // Without a key the result is 0, the same as for the unsigned package, although a
        // signature is present. A caller has to look at isSigned and the message to tell the two
        // apart; a result of 1 means a signature that was checked and found valid.
        EXPECT_EQ(engine->verifyRazSignature(signedPath.string(), "", keySource, isSigned, message), 0);
        EXPECT_EQ(keySource, "none");
        EXPECT_TRUE(isSigned);
        EXPECT_EQ(message, "No public key to verify against.");
        EXPECT_EQ(engine->verifyRazSignature(signedPath.string(), publicKey, keySource, isSigned, message), 1);
        EXPECT_EQ(keySource, "provided");
        EXPECT_TRUE(isSigned);
        EXPECT_EQ(message, "Signature valid.");
        // Opening does not ask for a key: a signed package opens like a plain one.
        EXPECT_EQ(engine->openFile(signedPath.string(), ""), 0) << engine->getLastError();
    });
}

TEST(EngineRun, FirmwareInfoTwiceGivesTwoEqualRecords)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        Torvex* engine = readyEngine(kTool, host, makeHex(work.path()), "");
        ASSERT_NE(engine, nullptr);
        // For tools, prepareAction leaves the output as it was. Only the mode for a person fills
        // it, as SentencesForAPerson shows.
        std::string output = "kept";
        ASSERT_EQ(engine->prepareAction("firmware_info", output), 0) << engine->getLastError();
        EXPECT_EQ(output, "kept");
        RecordCollector info;
        // Unlike a programming job, this action stays prepared after it was performed, so the
        // second call succeeds too and repeats the same record.
        ASSERT_EQ(engine->performAction(info.callback()), 0);
        ASSERT_EQ(engine->performAction(info.callback()), 0);
        ASSERT_TRUE(info.waitFor(2));
        const auto records = info.records();
        EXPECT_EQ(records[0], records[1]);
        const auto feedback = actionFeedback(records[0]);
        ASSERT_TRUE(feedback);
        EXPECT_DOUBLE_EQ(feedback->progress, 1.0);
        EXPECT_THAT(feedback->text, StartsWith("Board B1\n\n")) << "the banner, then the description";
        // Being longer than the banner shows that a description follows it, without tying the test
        // to its words.
        EXPECT_GT(feedback->text.size(), std::string("Board B1\n\n").size());
        EXPECT_EQ(feedback->error, "");
        // Checked on the raw text because a parser would accept a plain 1 as well, and the number
        // is meant to be written with its decimal point.
        EXPECT_THAT(records[0], HasSubstr(R"("progress":1.0)"));
        engine->disable();
    });
}

// One run of the loader and how it has to end.
struct JobCase
{
    const char* name;
    std::string script;
    std::string error; // empty: completion with progress 1.0
};

TEST(EngineRun, EveryJobEndsWithOneFinalRecord)
{
    // An event with an "error" text is a warning while the run goes on, as in "launched", and the
    // reason for the end when the line starts with 3. Details that are absent or not JSON lead to
    // the general sentence, so that a failed job still has a non-empty error and a waiting tool
    // does not wait forever.
    const JobCase cases[] = {
        {"launched", "1 0.2 1\n1 0.5 9 {\"address\":0,\"length\":4}\n1 0.7 14 {\"error\":\"Unsupported chip revision.\"}\n"
                     "0 1.0 12\n", ""},
        {"empty image", "0 1.0 0\n", ""},
        {"nak", "1 0.1 1\n3 0.2 15 {\"error\":\"Negative acknowledge 'x' for service 0x7.\"}\n",
            "Negative acknowledge 'x' for service 0x7."},
        {"info", "3 0.2 13 {\"info\":\"Chip not supported.\"}\n", "Chip not supported."},
        {"no event", "3 0.2 0\n", "The loader stopped without giving a reason."},
        {"not json", "3 0.2 14 oops\n", "The loader stopped without giving a reason."},
        {"canceled", "2 0.2 0\n", "Cancelled."},
        {"link", "3 0.2 14 {\"error\":\"No response.\",\"link\":true}\n", "No response."},
        {"control bytes", "1 0.1 13 {\"info\":\"a\\u0001\\\"q\\u001b\"}\n3 0.2 14 {\"error\":\"b\\u0002\\\"\"}\n",
            "b\x02\""},
    };
    TempDir home;
    TempDir work;
    Listener far;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        Torvex* engine = readyEngine(kTool, host, makeHex(work.path()), far.portText());
        ASSERT_NE(engine, nullptr);
        // Collected over the cases and checked together, which needs one start of python3 instead
        // of one per case.
        std::vector<std::string> allRecords;
        for (const auto& c : cases)
        {
            writeScript(work.path(), c.script);
            std::string output;
            ASSERT_EQ(engine->prepareAction("program", output), 0) << c.name << ": " << engine->getLastError();
            RecordCollector job;
            ASSERT_EQ(engine->performAction(job.callback()), 0);
            const auto records = waitForEnd(job);
            ASSERT_FALSE(records.empty()) << c.name;
            // Exactly one final record, at the very end: a tool stops listening at the first, so a
            // second or a later one would be lost or taken for the next job's.
            size_t finals = 0;
            for (const auto& record : records)
                finals += record.final() ? 1 : 0;
            EXPECT_EQ(finals, 1u) << c.name;
            EXPECT_TRUE(records.back().final()) << c.name << ": no record follows the final one";
            EXPECT_EQ(records.back().error, c.error) << c.name;
            if (c.error.empty())
            {
                EXPECT_DOUBLE_EQ(records.back().progress, 1.0) << c.name;
            }
            const auto lists = job.records();
            allRecords.insert(allRecords.end(), lists.begin(), lists.end());
            // Performing uses the prepared job up, whether it succeeded or failed. Another run
            // needs another prepareAction.
            EXPECT_EQ(engine->performAction(job.callback()), -6) << "a job runs once";
        }
        expectValidJson(allRecords, work.path());
        engine->disable();
    });
}

TEST(EngineRun, AWarningLeavesTheRunGoing)
{
    TempDir home;
    TempDir work;
    Listener far;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        Torvex* engine = readyEngine(kTool, host, makeHex(work.path()), far.portText());
        ASSERT_NE(engine, nullptr);
        // Four reports, the second a warning. With the banner in front they make the five records
        // checked below, one for each report.
        writeScript(work.path(), "1 0.1 1\n1 0.3 14 {\"error\":\"Unsupported chip revision.\"}\n1 0.4 7 "
                                 "{\"sectors\":[\"A\"]}\n0 1.0 0\n");
        std::string output;
        ASSERT_EQ(engine->prepareAction("program", output), 0) << engine->getLastError();
        RecordCollector job;
        ASSERT_EQ(engine->performAction(job.callback()), 0);
        const auto records = waitForEnd(job);
        ASSERT_EQ(records.size(), 5u);
        EXPECT_EQ(records[0].text, "Board B1\n\n") << "the banner comes first";
        EXPECT_EQ(records[1].text, "AccessingTarget");
        EXPECT_EQ(records[2].text, "Unsupported chip revision.");
        // The warning's text is not in the error field, where it would make the record final and a
        // tool would leave while the flash is still being erased.
        EXPECT_EQ(records[2].error, "");
        EXPECT_EQ(records[3].text, "ErasingFlash") << "the warning left the stage as it was";
        EXPECT_DOUBLE_EQ(records[4].progress, 1.0);
        engine->disable();
    });
}

TEST(EngineRun, SentencesForAPerson)
{
    TempDir home;
    TempDir work;
    Listener far;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        Torvex* engine = readyEngine(kPerson, host, makeHex(work.path()), far.portText());
        ASSERT_NE(engine, nullptr);
        // Six reports and the banner give seven records. Sectors arrive in two events, to show how
        // the sentence is continued from one record to the next.
        writeScript(work.path(), "1 0.1 1\n1 0.2 7 {\"sectors\":[\"a\",\"b\"]}\n1 0.3 7 {\"sectors\":[\"c\"]}\n"
                                 "1 0.4 8\n1 0.9 10\n0 1.0 12\n");
        std::string output;
        ASSERT_EQ(engine->prepareAction("program", output), 0) << engine->getLastError();
        // A person gets the description of a feedback window to open, where a tool's output stays
        // untouched.
        EXPECT_EQ(output, R"({"type":"prog_feedback","height":400,"width":300})");
        RecordCollector job;
        ASSERT_EQ(engine->performAction(job.callback()), 0);
        const auto records = waitForEnd(job);
        ASSERT_EQ(records.size(), 7u);
        // One line break more than the banner for a tool, which has two.
        EXPECT_EQ(records[0].text, "Board B1\n\n\n");
        EXPECT_EQ(records[1].text, "Connection for stage #1 established.\n");
        // The first erase event starts the line and the next adds only its own sectors, so the
        // records put together read "Erasing flash: [a][b][c]".
        EXPECT_EQ(records[2].text, "Erasing flash: [a][b]");
        EXPECT_EQ(records[3].text, "[c]");
        EXPECT_EQ(records[5].text, "Completed download stage #1.\n");
        EXPECT_EQ(records[6].text, "Programming complete.\n");
        EXPECT_DOUBLE_EQ(records[6].progress, 1.0);
        engine->disable();
    });
}

TEST(EngineRun, CancelEndsTheJobAndItsRecords)
{
    TempDir home;
    TempDir work;
    Listener far;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        Torvex* engine = readyEngine(kTool, host, makeHex(work.path()), far.portText());
        ASSERT_NE(engine, nullptr);
        // Cancelling and stopping must be harmless when nothing has been prepared or is running.
        engine->cancelAction();
        EXPECT_EQ(engine->stopAction(), 0);

        // The job reports once and then hangs, so its end can only come from the cancel.
        writeScript(work.path(), "1 0.1 1\nhang\n");
        std::string output;
        ASSERT_EQ(engine->prepareAction("program", output), 0) << engine->getLastError();
        RecordCollector job;
        ASSERT_EQ(engine->performAction(job.callback()), 0);
        // Waits for a first record, so that the cancel meets a job that is really running.
        ASSERT_TRUE(job.waitFor(1));
        engine->cancelAction();
        // Counted after cancelAction has returned: from then on the callback must be silent, since
        // a caller may have disposed of what it points to.
        const size_t count = job.records().size();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(job.records().size(), count) << "no record of a cancelled job";
        EXPECT_EQ(engine->performAction(job.callback()), -6);
        EXPECT_EQ(engine->getResultText(-6), "Action not enabled.");

        // Preparing again while a job runs ends that job first; the new one runs as usual.
        ASSERT_EQ(engine->prepareAction("program", output), 0);
        RecordCollector hanging;
        ASSERT_EQ(engine->performAction(hanging.callback()), 0);
        ASSERT_TRUE(hanging.waitFor(1));
        // Replaced once the first job is known to be under way; the next job is prepared with this
        // shorter script.
        writeScript(work.path(), "0 1.0 12\n");
        ASSERT_EQ(engine->prepareAction("program", output), 0);
        // Preparing has already ended the hanging job, so its count must be settled here and still
        // be the same after the new job has run.
        const size_t hangingCount = hanging.records().size();
        RecordCollector next;
        ASSERT_EQ(engine->performAction(next.callback()), 0);
        const auto records = waitForEnd(next);
        ASSERT_FALSE(records.empty());
        EXPECT_DOUBLE_EQ(records.back().progress, 1.0);
        EXPECT_EQ(hanging.records().size(), hangingCount);
        engine->disable();
    });
}

TEST(EngineRun, StopEndsAHangingPortOpen)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        // Nobody answers at this port, so prepareAction stays in its attempts to open it, and the
        // stop has to come from a second thread.
        Torvex* engine = readyEngine(kTool, host, makeHex(work.path()), closedPortText());
        ASSERT_NE(engine, nullptr);
        writeScript(work.path(), "0 1.0 0\n");
        std::atomic<bool> finished{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            // A stop that comes before the opening has begun might have no effect. Repeating it
            // every 20 ms makes sure that one falls into the attempt, however slowly that starts.
            while (!finished)
            {
                engine->stopAction();
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        std::string output;
        const int32_t result = engine->prepareAction("program", output);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Must be set before the join, as the other thread loops until it sees it. It is atomic
        // because both threads use it.
        finished = true;
        stopper.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(engine->getActionStatus(), 1);
        EXPECT_LT(elapsed, 12s);
        // A preparation that was stopped leaves no action behind, so there is nothing to perform.
        EXPECT_EQ(engine->performAction(host.callback()), -6);
        engine->disable();
    });
}

TEST(EngineRun, SideFileGivesTheEngineOptions)
{
    TempDir home;
    TempDir work;
    Listener far;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        const fs::path hex = makeHex(work.path());
        Torvex* engine = readyEngine(kTool, host, hex, far.portText());
        ASSERT_NE(engine, nullptr);
        writeScript(work.path(), "0 1.0 0\n");
        std::string output;
        // Only a first line holding a JSON object counts: here the job gets no options and writes no log.
        const fs::path log = work.path() / "com.log";
        // Gives {"comlog":{"file":"<work>/com.log"}}, an object on a single line. Whether the log
        // file appears shows whether the options were used.
        const std::string options = R"({"comlog":{"file":")" + log.string() + "\"}}";
        // The side file has the name of the hex file with the extension txt. Its first line is
        // JSON but an array, so the options on the second line must not count.
        writeFile(work.path() / "app.txt", "[1]\n" + options + "\n");
        // The first round runs with the array in front and leaves no log. The second has the
        // object in the first line and writes one, with the line after it ignored.
        for (int round = 0; round < 2; ++round)
        {
            ASSERT_EQ(engine->prepareAction("program", output), 0) << engine->getLastError();
            RecordCollector job;
            ASSERT_EQ(engine->performAction(job.callback()), 0);
            waitForEnd(job);
            EXPECT_EQ(fs::exists(log), round == 1);
            // Written after the job, so it takes effect in the next round. The hex file is not
            // opened again in between, which shows that the side file is read anew for each
            // preparation.
            writeFile(work.path() / "app.txt", options + "\nignored\n");
        }
        EXPECT_THAT(readFile(log), HasSubstr("Loader engine is out of work."));
        engine->disable();
    });
}

TEST(EngineFiles, WatchingTheOpenPackage)
{
    TempDir home;
    TempDir work;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        Torvex* engine = readyEngine(kPerson, host, makeHex(work.path()), "");
        ASSERT_NE(engine, nullptr);
        const fs::path package = work.path() / "w.raz";
        ASSERT_EQ(engine->saveAsRaz(package.string(), ""), 0) << engine->getLastError();
        // The notice goes to the callback given to enable, not to that of an action, so it is
        // counted among the host's records.
        auto modified = [&] {
            size_t count = 0;
            for (const auto& record : host.records())
                count += record.find("\"file_modified\"") != std::string::npos ? 1 : 0;
            return count;
        };

        // Gone for a while: nothing is said.
        ASSERT_EQ(engine->openFile(package.string(), ""), 0);
        const std::string bytes = readFile(package);
        // Saving by way of delete and write makes a file vanish for a moment, which must not be
        // reported as a change.
        fs::remove(package);
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(modified(), 0u);

        writeFile(package, bytes);
        // Opening again starts a fresh watch on the restored file, so that its absence before does
        // not blur the next check.
        ASSERT_EQ(engine->openFile(package.string(), ""), 0);
        ASSERT_EQ(engine->setComInterface("Board", "serial"), 0);
        engine->setPort(closedPortText());
        // Moves the time stamp and leaves the bytes alone, so the stamp by itself must be enough
        // to report a change. Adding to the present value makes sure that it differs, even on file
        // systems with coarse times.
        std::filesystem::last_write_time(package.string(),
            std::filesystem::last_write_time(package.string()) + std::chrono::seconds(5));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (modified() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(modified(), 1u);
        // Time enough for a second notice, if the watch were still going.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(modified(), 1u) << "the watch ends with its record";
        EXPECT_THAT(host.records(), ::testing::Contains(R"([{"key":"file_modified","val":""}])"));
        std::string output;
        // The file is there with its old contents, yet the preparation refuses it with the text
        // for a missing file: after a change the package has to be opened again.
        EXPECT_EQ(engine->prepareAction("program", output), -1);
        EXPECT_EQ(engine->getLastError(), "File not found.");
        engine->disable();
    });
}

} // namespace
} // namespace engine

namespace engine {
namespace {

// A loopback port free now.
unsigned short freeLoopbackPort()
{
    // The number is free again on return, so that the server can bind it. Callers use it soon,
    // since nothing reserves it in the meantime.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// On the loopback address a connection is refused at once if nobody listens, so the answer does
// not depend on a timeout.
bool someoneListens(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// Enabled for tools, the GDB-server set active, the simulated chip's configuration chosen, the port set.
Torvex* serverEngine(const RecordCollector& host, const std::string& port, unsigned short serverPort)
{
    Torvex* engine = loadEngine();
    if (engine == nullptr)
        return nullptr;
    EXPECT_EQ(engine->enable(kTool, host.callback()), 0);
    // Index 1 is the GDB-server set, where the port listing tests activate the programming set
    // with 0.
    activateWithPlaceholderImage(*engine, 1);
    EXPECT_EQ(engine->setComInterface("Sim", "JTAG"), 0) << engine->getLastError();
    engine->setPort(port);
    // In this set the value is the TCP port on which the server will listen, as its "Server ready"
    // line confirms. It is set before start_server is prepared.
    EXPECT_EQ(engine->setAuxValue1(serverPort), 0);
    return engine;
}

TEST(EngineGdbServer, StartServerServesGdbAndRelaysTheLog)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        const unsigned short port = freeLoopbackPort();
        Torvex* engine = serverEngine(host, "sim", port);
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->isActionEnabled("start_server"));
        std::string output;
        ASSERT_EQ(engine->prepareAction("start_server", output), 0) << engine->getLastError();
        RecordCollector server;
        ASSERT_EQ(engine->performAction(server.callback()), 0);

        // A real gdb is the client. The -nx option keeps a user's start-up files out, -batch makes
        // it leave after the commands, and timeout ends it if the server does not answer. It reads
        // four bytes at 0x100 and detaches.
        const std::string memory = run("timeout 120 gdb -nx -batch -ex 'set remotetimeout 20' -ex 'target remote 127.0.0.1:" +
                                       std::to_string(port) + "' -ex 'x/4xb 0x100' -ex detach 2>&1");
        EXPECT_THAT(memory, HasSubstr("0x100:\t0xff\t0xff\t0xff\t0xff\n"));

        // The log's lines, each a record of its own: the start, the session and its end.
        ASSERT_TRUE(server.waitFor(3));
        const auto records = server.records();
        // The whole record is compared: the line break is written as an escape, and the address
        // and port tell a tool where to connect.
        EXPECT_EQ(records[0], R"([{"key":"action_feedback","val":{"text":"Server ready on 127.0.0.1:)" +
                                  std::to_string(port) + R"(\n","progress":0.0,"error":""}}])");
        // The progress stays at 0.0 and the error empty, so that a waiting tool does not take a
        // line of the log for the end of the server.
        for (const auto& record : records)
        {
            const auto feedback = actionFeedback(record);
            ASSERT_TRUE(feedback) << record;
            EXPECT_THAT(feedback->text, ::testing::EndsWith("\n"));
            EXPECT_EQ(feedback->progress, 0.0);
        }
        // The records come from a thread other than the one that called performAction, so a
        // callback has to be prepared for that.
        EXPECT_NE(server.threads()[0], std::this_thread::get_id());

        // cancelAction returns once the server has ended; the action is gone with it.
        engine->cancelAction();
        EXPECT_FALSE(someoneListens(port));
        EXPECT_EQ(engine->performAction(server.callback()), -6);
        engine->disable();
    });
}

TEST(EngineGdbServer, PreparationFailuresKeepTheReason)
{
    TempDir home;
    runIsolated(home.path(), [&] {
        RecordCollector host;
        // Options follow the port name after a colon, as a JSON object. Asking for a core fails
        // here because the simulated target has no script to choose one with.
        Torvex* engine = serverEngine(host, "sim:{\"core\":1}", freeLoopbackPort());
        ASSERT_NE(engine, nullptr);
        std::string output;
        EXPECT_EQ(engine->prepareAction("start_server", output), -1);
        // The engine passes on the specific reason instead of a general failure, and the sentence
        // names both options even though only the core was given.
        EXPECT_EQ(engine->getLastError(), "This target has no target script, so it offers no core or access-port "
                                          "selection; omit 'core' and 'ap'.");
        engine->disable();
    });
}

} // namespace
} // namespace engine
