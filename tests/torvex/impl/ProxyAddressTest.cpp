// Parsing and showing the update check's proxy address.
#include "torvex/impl/ProxyAddress.h"

#include <gtest/gtest.h>

namespace {

struct Case
{
    const char* input;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    const char* error;
};

const char* const kNoPort = "The proxy address names no port. Expected http://host:port.";
const char* const kBadPort = " is not a number between 1 and 65535.";

TEST(ProxyAddress, EveryFormAndEveryMistake)
{
    const std::string port25 = "The proxy port 1234567890123456789012345" + std::string(kBadPort);
    const Case cases[] = {
        {"127.0.0.1:3128", "127.0.0.1", 3128, "", "", ""},
        {"  http://proxyhost:3128\t\n", "proxyhost", 3128, "", "", ""},
        {"HTTP://proxyhost:8080/", "proxyhost", 8080, "", "", ""},
        {"http://user:pass@proxyhost:80", "proxyhost", 80, "user", "pass", ""},
        {"http://user@proxyhost:80", "proxyhost", 80, "user", "", ""},
        {"http://us%40er%3Ax:p%3Aa%40ss@host:1", "host", 1, "us@er:x", "p:a@ss", ""},
        {"a@b:c@host:65535", "host", 65535, "a@b", "c", ""},
        {"u:p%zz+%4@host:2", "host", 2, "u", "p%zz+%4", ""},
        {"[::1]:3128", "::1", 3128, "", "", ""},
        {"http://[fe80::1%25eth0]:9/", "fe80::1%25eth0", 9, "", "", ""},
        {"", "", 0, "", "", "The proxy address is empty."},
        {" \t ", "", 0, "", "", "The proxy address is empty."},
        {"https://proxyhost:3128", "", 0, "", "", "The proxy scheme https is not supported, only http is."},
        {"SOCKS5://h:1", "", 0, "", "", "The proxy scheme socks5 is not supported, only http is."},
        {"http://proxyhost:3128/path", "", 0, "", "", "A proxy address carries no path. Expected http://host:port."},
        {"proxyhost:3128//", "", 0, "", "", "A proxy address carries no path. Expected http://host:port."},
        {"http://proxyhost", "", 0, "", "", "The proxy address proxyhost names no port. Expected http://host:port."},
        {"http://u:p@proxyhost:", "", 0, "", "",
            "The proxy address proxyhost: names no port. Expected http://host:port."},
        {"[::1]", "", 0, "", "", kNoPort},
        {"[::1]:", "", 0, "", "", kNoPort},
        {"[::1]3128", "", 0, "", "", kNoPort},
        {"[::1:3128", "", 0, "", "", "The IPv6 proxy address is missing its closing bracket."},
        {":3128", "", 0, "", "", "The proxy address names no host. Expected http://host:port."},
        {"[]:3128", "", 0, "", "", "The proxy address names no host. Expected http://host:port."},
        {"h:0", "", 0, "", "", "The proxy port 0 is not a number between 1 and 65535."},
        {"h:65536", "", 0, "", "", "The proxy port 65536 is not a number between 1 and 65535."},
        {"h:31a8", "", 0, "", "", "The proxy port 31a8 is not a number between 1 and 65535."},
        {"h:-1", "", 0, "", "", "The proxy port -1 is not a number between 1 and 65535."},
        {"h:1234567890123456789012345", "", 0, "", "", port25.c_str()},
        {"@h:1", "", 0, "", "", "The proxy user name is empty."},
        {":secret@h:1", "", 0, "", "", "The proxy user name is empty."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        const ProxyAddress parsed = parseProxyAddress(c.input);
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.user, c.user);
        EXPECT_EQ(parsed.password, c.password);
    }
}

TEST(ProxyAddress, DisplayFormBracketsIpv6AndNeverShowsCredentials)
{
    EXPECT_EQ(formatProxy(parseProxyAddress("http://alice:hunter2@[::1]:3128")), "[::1]:3128");
    EXPECT_EQ(formatProxy(parseProxyAddress("alice:hunter2@proxyhost:8080")), "proxyhost:8080");
    // A message about a bad address carries the host part only, never the user information.
    const ProxyAddress bad = parseProxyAddress("alice:hunter2@proxyhost");
    EXPECT_EQ(bad.error.find("hunter2"), std::string::npos);
    EXPECT_EQ(bad.error.find("alice"), std::string::npos);
}

TEST(ProxyAddress, PercentDecoding)
{
    EXPECT_EQ(percentDecode("a%41%6a%6A"), "aAjj");
    EXPECT_EQ(percentDecode("%"), "%");
    EXPECT_EQ(percentDecode("%4"), "%4");
    EXPECT_EQ(percentDecode("%g1+"), "%g1+");
    EXPECT_EQ(percentDecode("%00x"), std::string("\0x", 2));
}

} // namespace
