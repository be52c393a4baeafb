// The command texts of the GDB tool runner: quoting, a server's arguments, a free port for it.
#include "torvex/agent/gdb/GdbToolRunner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agent
{

namespace
{

std::string quoted(const std::string& text, bool escapeBackslashes)
{
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '"' || (escapeBackslashes && c == '\\'))
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

std::string GdbToolRunner::quoteArgument(const std::string& text)
{
    if (!text.empty() && text.find_first_of(" \t\"'") == std::string::npos)
        return text;
    return quoted(text, true);
}

std::string GdbToolRunner::quotePathArgument(const std::string& text)
{
    std::string value = text;
    while (value.size() > 1 && (value.back() == '/' || value.back() == '\\'))
        value.pop_back();
    // The launcher's splitter reads \" as a quote inside the word, so a value ending in a backslash would
    // take the closing quote, and the arguments after it, into itself; after the loop only a lone one can.
    if (value == "\\")
        value.clear();
    return quoted(value, false);
}

std::string GdbToolRunner::serverArguments(const Connection& connection, int port, bool nonIntrusive, bool single)
{
    std::string text =
        quotePathArgument("--ccs-base-path=" + (connection.ccsBasePath.empty() ? "." : connection.ccsBasePath));
    text += " --server-port=" + std::to_string(port);
    if (nonIntrusive)
        text += " --non-intrusive";
    if (single)
        text += " --single";
    if (connection.core > 0)
        text += " --core=" + std::to_string(connection.core);
    std::string probe = connection.emuPort;
    if (connection.ap >= 0)
        probe += ":{\"ap\":" + std::to_string(connection.ap) + "}";
    text += " " + quotePathArgument(connection.target) + " " + quotePathArgument(probe);
    return text;
}

int GdbToolRunner::findFreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

} // namespace agent
