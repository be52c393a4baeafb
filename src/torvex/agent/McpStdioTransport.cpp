/*
 * Splits the input into lines on a reader thread and hands them to the event loop, which answers
 * them and writes the replies. The filter sees each line first, on the reader thread, and a line
 * it consumes is never posted. The threads share one State, held by shared_ptr in the reader and
 * in each posted line handler. Handlers must be in place before the reader starts, because they
 * are read without a lock.
 */
#include "torvex/agent/McpStdioTransport.h"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace agent {

// Shared by the transport, its reader thread and the handlers posted for its lines, so that a transport
// destroyed while its detached reader still waits on the input leaves that reader nothing dangling.
struct McpStdioTransport::State
{
    State(boost::asio::io_context& loop, std::FILE* out, int in) : eventLoop(loop), output(out), input(in) {}

    // Held by reference, so the loop must outlive the reader, even a detached one.
    boost::asio::io_context& eventLoop;
    std::FILE* const output;
    const int input;
    LineHandler lineHandler;
    ClosedHandler closedHandler;
    OutOfBandFilter outOfBandFilter;
    // Atomic because stop and the destructor clear it on other threads while the reader polls it.
    std::atomic<bool> running{false};
};

namespace {

constexpr std::size_t kReadChunk = 65536;

bool isBlank(const std::string& line)
{
    // A lone CR counts as blank, so an empty line ending in CR LF gets no reply.
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

void writeLineTo(std::FILE* output, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), output);
    std::fputc('\n', output);
    // Without the flush a reply could sit in the stdio buffer while the host waits for it.
    std::fflush(output);
}

} // namespace

McpStdioTransport::McpStdioTransport(boost::asio::io_context& eventLoop, std::FILE* output, int input)
    : mState(std::make_shared<State>(eventLoop, output, input))
{
}

McpStdioTransport::~McpStdioTransport()
{
    mState->running = false;
    if (mReader.joinable())
        mReader.detach();
}

void McpStdioTransport::start(LineHandler lineHandler, ClosedHandler closedHandler, OutOfBandFilter outOfBandFilter)
{
    mState->lineHandler = std::move(lineHandler);
    mState->closedHandler = std::move(closedHandler);
    mState->outOfBandFilter = std::move(outOfBandFilter);
    mState->running = true;
    // The thread gets its own share of the state and never touches the transport object, which may
    // be gone before the read returns.
    mReader = std::thread([state = mState] { readLoop(state); });
}

void McpStdioTransport::stop()
{
    // Takes effect only when the reader next looks at the flag. A second call is harmless, since a
    // detached thread is no longer joinable.
    mState->running = false;
    if (mReader.joinable())
        mReader.detach();
}

void McpStdioTransport::writeLine(const std::string& text)
{
    writeLineTo(mState->output, text);
}

void McpStdioTransport::readLoop(const std::shared_ptr<State>& state)
{
    // Lines end at LF only; a CR before it stays in the line. The last line needs no LF.
    std::string pending;
    char chunk[kReadChunk];
    bool reading = state->running;
    while (reading)
    {
        const ssize_t got = ::read(state->input, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of input; a read error other than an interruption is treated the same
        // way.
        const bool ended = got <= 0;
        if (!ended)
            pending.append(chunk, std::size_t(got));
        std::size_t start = 0;
        for (;;)
        {
            std::size_t end = pending.find('\n', start);
            if (end == std::string::npos)
            {
                // Without an LF the rest waits for the next chunk, unless the input has ended. For
                // "a\nb" and then the end, b is still delivered as a line; after "a\n" nothing is
                // left, so no empty line follows.
                if (!ended || start == pending.size())
                    break;
                end = pending.size();
            }
            std::string line = pending.substr(start, end - start);
            // The min keeps start within the text when the last line had no LF: with size 3 and
            // end 3, start becomes 3, not 4.
            start = std::min(end + 1, pending.size());
            if (!state->outOfBandFilter || !state->outOfBandFilter(line))
                boost::asio::post(state->eventLoop, [state, line = std::move(line)] { handleLine(state, line); });
            if (!state->running)
            {
                reading = false;
                break;
            }
        }
        // Drops the finished lines once per chunk and keeps the unfinished tail for the next read.
        pending.erase(0, start);
        if (ended)
            reading = false;
    }
    // Posted after all the lines, so on a loop run by one thread the lines already queued are
    // answered before the closed handler runs.
    if (state->closedHandler)
        boost::asio::post(state->eventLoop, state->closedHandler);
}

void McpStdioTransport::handleLine(const std::shared_ptr<State>& state, const std::string& line)
{
    if (isBlank(line) || !state->lineHandler)
        return;
    std::string reply;
    state->lineHandler(line, reply);
    // An empty reply means there is nothing to send, and then not even a line feed goes out.
    if (!reply.empty())
        writeLineTo(state->output, reply);
}

} // namespace agent
