#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace agent {

// MCP messages between the agent and its host: one message per line on standard input, replies as lines on
// the saved standard output. A reader thread of its own reads the input; each line goes either to the
// out-of-band filter, at once on that thread, or to the event loop, where the line handler answers it. It
// knows nothing of JSON. Only the event-loop thread writes to the output.
class McpStdioTransport
{
public:
    using LineHandler = std::function<void(const std::string& line, std::string& reply)>;
    using ClosedHandler = std::function<void()>;
    // True when it consumed the line.
    using OutOfBandFilter = std::function<bool(const std::string& line)>;

    // `output` is not owned and never closed; `input` (standard input unless a test names another) is read
    // but never closed.
    McpStdioTransport(boost::asio::io_context& eventLoop, std::FILE* output, int input = 0);
    // Detaches a reader that is still blocked in a read; it holds its own share of the state.
    ~McpStdioTransport();
    McpStdioTransport(const McpStdioTransport&) = delete;
    McpStdioTransport& operator=(const McpStdioTransport&) = delete;

    // Starts the reader thread; called once. At the end of input (or once stopped, after the next line)
    // the reader posts `closed` to the event loop and ends.
    void start(LineHandler lineHandler, ClosedHandler closedHandler, OutOfBandFilter outOfBandFilter);
    // Asks the reader to stop; never waits for it (a reader blocked in a read stays there until a line or
    // the end of input arrives).
    void stop();
    // The text, a line feed, and a flush; write failures are ignored.
    void writeLine(const std::string& text);

private:
    struct State;
    static void readLoop(const std::shared_ptr<State>& state);
    static void handleLine(const std::shared_ptr<State>& state, const std::string& line);

    std::shared_ptr<State> mState;
    std::thread mReader;
};

} // namespace agent
