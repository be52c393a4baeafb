// The standard-I/O transport over a pipe: lines split at LF only, blank lines and consumed lines never
// reach the line handler, empty replies write nothing, the last line needs no LF, and a stop ends the
// reading after the line that comes next.
#include "torvex/agent/McpStdioTransport.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace agent_test {

namespace {

// Outlives every reader thread, which may still be leaving a post when a test ends.
boost::asio::io_context& testLoop()
{
    static boost::asio::io_context* loop = new boost::asio::io_context();
    return *loop;
}

class TransportRun
{
public:
    TransportRun()
    {
        EXPECT_EQ(::pipe(mInput), 0);
        mOutput = std::tmpfile();
        testLoop().restart();
        mTransport = std::make_unique<agent::McpStdioTransport>(testLoop(), mOutput, mInput[0]);
    }
    ~TransportRun()
    {
        if (mInput[1] >= 0)
            ::close(mInput[1]);
        mTransport.reset();
        std::fclose(mOutput);
    }

    void start(const std::string& consumed = "")
    {
        mTransport->start(
            [this](const std::string& line, std::string& reply) {
                handled.push_back(line);
                if (line != "quiet")
                    reply = "reply:" + line;
            },
            [this] {
                ++closed;
                mGuard.reset();
            },
            [this, consumed](const std::string& line) {
                std::lock_guard<std::mutex> lock(mFilteredMutex);
                filtered.push_back(line);
                return !consumed.empty() && line == consumed;
            });
    }
    void write(const std::string& bytes) { ASSERT_EQ(::write(mInput[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Ends the input and runs the event loop until the reader posted its end.
    void finish()
    {
        ::close(mInput[1]);
        mInput[1] = -1;
        testLoop().run();
    }
    std::string output()
    {
        std::fflush(mOutput);
        std::rewind(mOutput);
        std::string text;
        for (int c = std::fgetc(mOutput); c != EOF; c = std::fgetc(mOutput))
            text.push_back(char(c));
        return text;
    }
    std::vector<std::string> filteredLines()
    {
        std::lock_guard<std::mutex> lock(mFilteredMutex);
        return filtered;
    }
    agent::McpStdioTransport& transport() { return *mTransport; }

    std::vector<std::string> handled; // event-loop thread only
    int closed = 0;

private:
    int mInput[2] = {-1, -1};
    std::FILE* mOutput = nullptr;
    std::unique_ptr<agent::McpStdioTransport> mTransport;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mGuard{testLoop().get_executor()};
    std::mutex mFilteredMutex;
    std::vector<std::string> filtered;
};

} // namespace

TEST(McpTransport, LinesEndAtLineFeedsAndBlankOnesAreNotHandled)
{
    TransportRun run;
    run.start();
    run.write("one\n\n \t\r\ntwo\r\n");
    run.write("thr");
    run.write("ee\nquiet\nlast");
    run.finish();
    EXPECT_EQ(run.filteredLines(), (std::vector<std::string>{"one", "", " \t\r", "two\r", "three", "quiet", "last"}));
    EXPECT_EQ(run.handled, (std::vector<std::string>{"one", "two\r", "three", "quiet", "last"}));
    EXPECT_EQ(run.output(), "reply:one\nreply:two\r\nreply:three\nreply:last\n");
    EXPECT_EQ(run.closed, 1);
}

TEST(McpTransport, ALineTheFilterConsumesGoesNoFurther)
{
    TransportRun run;
    run.start("cancel");
    run.write("a\ncancel\nb\n");
    run.finish();
    EXPECT_EQ(run.handled, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(run.output(), "reply:a\nreply:b\n");
}

TEST(McpTransport, AfterStopAtMostTheNextLineIsPostedAndNothingAfterIt)
{
    TransportRun run;
    run.start();
    run.write("zero\n");
    while (run.handled.empty())
        testLoop().run_one();
    // The reader may or may not have gone back to its read when the flag is cleared: it then takes at most
    // the one line that wakes it.
    run.transport().stop();
    run.write("one\ntwo\nthree\n");
    testLoop().run();
    EXPECT_TRUE(run.handled == std::vector<std::string>{"zero"} ||
                run.handled == (std::vector<std::string>{"zero", "one"}))
        << ::testing::PrintToString(run.handled);
    EXPECT_EQ(run.closed, 1);
}

TEST(McpTransport, AnEmptyInputEndsAtOnce)
{
    TransportRun run;
    run.start();
    run.finish();
    EXPECT_TRUE(run.handled.empty());
    EXPECT_EQ(run.output(), "");
    EXPECT_EQ(run.closed, 1);
}

} // namespace agent_test
