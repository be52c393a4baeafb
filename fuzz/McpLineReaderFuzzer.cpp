// tvx-agent's standard-input line reader (McpStdioTransport): the bytes of a host's input arrive in pieces
// on a socket, each read hands over one piece, and the reader cuts them into lines at LF only. Every line
// reaches the out-of-band filter, in order, and their LF-joined text is the input; the lines the filter
// leaves that are not blank reach the line handler in the same order, and each reply is one line of the
// output. Byte 0: the piece size - 1; rest: the input. The filter takes the lines that begin with 0x01.
#include "torvex/agent/McpStdioTransport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool blankLine(const std::string& line)
{
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

bool filtered(const std::string& line)
{
    return !line.empty() && line[0] == '\x01';
}

// The lines of `input` as its reader must cut them: at each LF, the last one without an LF kept.
std::vector<std::string> linesOf(const std::string& input)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < input.size())
    {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        lines.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Each read of a sequenced-packet socket hands over exactly one of the writer's pieces.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    std::thread writer([&] {
        for (std::size_t at = 0; at < input.size(); at += piece)
            if (::write(ends[1], input.data() + at, std::min(piece, input.size() - at)) < 0)
                break;
        ::shutdown(ends[1], SHUT_WR);
    });

    char* written = nullptr;
    std::size_t writtenSize = 0;
    std::FILE* output = ::open_memstream(&written, &writtenSize);
    std::mutex seenMutex;
    std::vector<std::string> seen;
    std::vector<std::string> handled;
    {
        boost::asio::io_context loop;
        auto work = boost::asio::make_work_guard(loop);
        agent::McpStdioTransport transport(loop, output, ends[0]);
        transport.start(
            [&](const std::string& line, std::string& reply) {
                handled.push_back(line);
                reply = "<" + std::to_string(line.size()) + ">";
            },
            [&] { work.reset(); },
            [&](const std::string& line) {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen.push_back(line);
                return filtered(line);
            });
        loop.run();
    }
    writer.join();
    std::fclose(output);
    const std::string replies(written, writtenSize);
    std::free(written);
    ::close(ends[0]);
    ::close(ends[1]);

    const std::vector<std::string> lines = linesOf(input);
    std::vector<std::string> passed;
    std::string expectedReplies;
    for (const std::string& line : lines)
        if (!filtered(line) && !blankLine(line))
        {
            passed.push_back(line);
            expectedReplies += "<" + std::to_string(line.size()) + ">\n";
        }
    std::lock_guard<std::mutex> lock(seenMutex);
    if (seen != lines || handled != passed || replies != expectedReplies)
        abort();
    return 0;
}
