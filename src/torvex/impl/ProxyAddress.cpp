// The proxy address of the update check, as given in http_proxy, HTTP_PROXY or by the host.
#include "torvex/impl/ProxyAddress.h"

#include "image/HexDigits.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>

namespace {

// The six characters isspace() accepts in the C locale, compared directly so that neither the
// host's locale nor a negative char changes the answer.
bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Starts from a fresh object, so parts parsed before the error are dropped: a bad port leaves no
// user or password in the result.
ProxyAddress failure(std::string message)
{
    ProxyAddress result;
    result.error = std::move(message);
    return result;
}

const char* const kExpected = " Expected http://host:port.";

} // namespace

std::string percentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. When
        // the digits do not parse, only the '%' is copied and the scan goes on right behind it.
        if (text[i] == '%' && i + 2 < text.size())
        {
            uint32_t value = 0;
            if (parseHexDigits(text, i + 1, 2, value))
            {
                out.push_back(static_cast<char>(value));
                // With the loop's own increment this passes all three characters. Decoded bytes
                // are not read again: "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

ProxyAddress parseProxyAddress(const std::string& input)
{
    size_t first = 0;
    size_t last = input.size();
    while (first < last && isCSpace(input[first]))
        ++first;
    while (last > first && isCSpace(input[last - 1]))
        --last;
    std::string text = input.substr(first, last - first);
    if (text.empty())
        return failure("The proxy address is empty.");

    const size_t schemeEnd = text.find("://");
    if (schemeEnd != std::string::npos)
    {
        const std::string scheme = boost::algorithm::to_lower_copy(text.substr(0, schemeEnd));
        if (scheme != "http")
            return failure((boost::format("The proxy scheme %1% is not supported, only http is.") % scheme).str());
        text = text.substr(schemeEnd + 3);
    }

    // The scheme had to go first, or its slashes would be found here. This search also covers the
    // credentials, so a slash in a password must be written as %2F.
    const size_t slash = text.find('/');
    if (slash != std::string::npos)
    {
        if (text.size() - slash != 1)
            return failure(std::string("A proxy address carries no path.") + kExpected);
        text.erase(slash);
    }

    ProxyAddress result;
    // The last '@' ends the credentials and the first colon divides them: "u:p@ss@h:80" gives user
    // "u", password "p@ss" and host "h".
    const size_t at = text.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userInfo = text.substr(0, at);
        text = text.substr(at + 1);
        const size_t colon = userInfo.find(':');
        // Split first, decoded afterwards, so that %3A can stand for a colon in the user name.
        // Without a colon, npos as the length takes the whole text and the password stays empty.
        result.user = percentDecode(userInfo.substr(0, colon));
        if (colon != std::string::npos)
            result.password = percentDecode(userInfo.substr(colon + 1));
        if (result.user.empty())
            return failure("The proxy user name is empty.");
    }

    std::string portText;
    if (!text.empty() && text[0] == '[')
    {
        const size_t close = text.find(']');
        if (close == std::string::npos)
            return failure("The IPv6 proxy address is missing its closing bracket.");
        result.host = text.substr(1, close - 1);
        // At least one character must follow "]:". In "[::1]:8080" close is 4 and the port starts
        // at 6; "[::1]:" has size 6 and is refused.
        if (close + 2 >= text.size() || text[close + 1] != ':')
            return failure(std::string("The proxy address names no port.") + kExpected);
        portText = text.substr(close + 2);
    }
    else
    {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon + 1 == text.size())
            return failure((boost::format("The proxy address %1% names no port.") % text).str() + kExpected);
        result.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (result.host.empty())
        return failure(std::string("The proxy address names no host.") + kExpected);

    // Digits only, and no more of them than can be summed without overflow before the range test.
    uint32_t port = 0;
    bool valid = !portText.empty();
    for (char c : portText)
    {
        if (c < '0' || c > '9')
        {
            valid = false;
            break;
        }
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit: the value before a step is at most 65535, so the step yields at
        // most 655359. Leading zeros pass, "0080" being 80.
        if (port > 65535)
        {
            valid = false;
            break;
        }
    }
    if (!valid || port == 0)
        return failure((boost::format("The proxy port %1% is not a number between 1 and 65535.") % portText).str());
    result.port = static_cast<uint16_t>(port);
    return result;
}

std::string formatProxy(const ProxyAddress& proxy)
{
    // Puts back the brackets the parser removed: host "::1" with port 8080 becomes "[::1]:8080".
    const std::string host =
        proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
    return (boost::format("%1%:%2%") % host % proxy.port).str();
}
