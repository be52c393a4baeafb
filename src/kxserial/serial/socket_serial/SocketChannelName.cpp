/*
 * Checks a channel name in steps, the number of parts first, then the port's text, then its range,
 * and writes the caller's result only when all of them pass.
 */
#include "kxserial/serial/socket_serial/SocketChannelName.h"

#include "kxserial/serial/plugin/ParameterText.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/tokenizer.hpp>

#include <vector>

bool SocketChannelName::parse(const std::string& channel, SocketChannelName& parsed, std::string& error)
{
    const boost::char_separator<char> colons(":");
    const boost::tokenizer<boost::char_separator<char>> tokens(channel, colons);
    const std::vector<std::string> parts(tokens.begin(), tokens.end());
    if (parts.size() < 2)
    {
        error = "Invalid port configuration.";
        return false;
    }
    int port = 0;
    if (!parseDecimalInt(parts[1], port))
    {
        error = "Invalid value for port number.";
        return false;
    }
    // The port of "box:70000" still parses as an int, so it is refused here, where the message can
    // quote the value.
    if (port < 1 || port > 65535)
    {
        error = "Port number out of range: " + std::to_string(port);
        return false;
    }
    parsed.host = parts[0];
    parsed.port = unsigned(port);
    parsed.isServer = boost::algorithm::iequals(parsed.host, "SERVER");
    parsed.listenAddress = parsed.isServer && parts.size() > 2 ? parts[2] : "127.0.0.1";
    return true;
}
