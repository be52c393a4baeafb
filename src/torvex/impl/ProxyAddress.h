#pragma once

#include <cstdint>
#include <string>

// A parsed HTTP proxy address; every field empty or zero when no proxy is meant.
struct ProxyAddress
{
    std::string host;  // an IPv6 address without its brackets
    uint16_t port = 0;
    std::string user;  // percent-decoded
    std::string password;  // percent-decoded
    std::string error;  // the parser's message when parsing failed
};

// Reads "[http://][user[:password]@]host:port[/]". On failure only `error` is set.
ProxyAddress parseProxyAddress(const std::string& text);

// "host:port", the host in brackets when it holds a colon. Never carries the credentials.
std::string formatProxy(const ProxyAddress& proxy);

// "%XX" (either case) becomes that byte; anything else, "+" included, is copied unchanged.
std::string percentDecode(const std::string& text);
