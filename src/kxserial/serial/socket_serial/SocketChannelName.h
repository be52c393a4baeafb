#pragma once

#include <string>

// A TCP channel name "host:port[:listen address]", split at every ':' with empty parts dropped (so "a::5000"
// is "a:5000"). The host "SERVER" in any case listens; only then does a third part count, naming the IPv4
// address to listen on (loopback when absent).
struct SocketChannelName
{
    std::string host;
    unsigned int port = 0;
    std::string listenAddress = "127.0.0.1";
    bool isServer = false;

    // False with the reason in `error` ("Invalid port configuration.", "Invalid value for port number.",
    // "Port number out of range: " and the value).
    static bool parse(const std::string& channel, SocketChannelName& parsed, std::string& error);
};
