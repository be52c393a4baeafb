#include "torvex/server/BrowserRefusal.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>

namespace {

const char* const kRefusedText = "Refused: requests from web pages are not served.";
const char* const kMediaTypeText = "Send the JSON-RPC request as Content-Type: application/json.";

// The media type of a Content-Type value: before its parameters, without surrounding blanks.
std::string mediaType(const std::string& contentType)
{
    return boost::algorithm::trim_copy(contentType.substr(0, contentType.find(';')));
}

} // namespace

bool isLoopbackHost(const std::string& host)
{
    std::string name = host;
    if (!name.empty() && name.front() == '[')
    {
        // "[address]" or "[address]:port"
        const auto close = name.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        name = name.substr(1, close - 1);
    }
    else if (const auto colon = name.find(':'); colon != std::string::npos)
        name = name.substr(0, colon);
    if (boost::algorithm::iequals(name, "localhost"))
        return true;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(name, error);
    return !error && address.is_loopback();
}

std::optional<Refusal> refuseBrowserRequest(const RequestOrigin& request, bool loopbackBind)
{
    // Browsers send Origin with every cross-origin POST and Sec-Fetch-Site with every request; a program
    // of the user's sends neither, or "none" for a request the user typed in the address bar.
    if (request.origin)
        return Refusal{403, kRefusedText};
    if (request.secFetchSite && *request.secFetchSite != "none" && *request.secFetchSite != "same-origin")
        return Refusal{403, kRefusedText};
    if (loopbackBind && request.host && !isLoopbackHost(*request.host))
        return Refusal{403, kRefusedText};
    // A page may only send text/plain, form data or no type without a preflight; JSON needs one.
    if (request.isPost &&
        (!request.contentType || !boost::algorithm::iequals(mediaType(*request.contentType), "application/json")))
        return Refusal{415, kMediaTypeText};
    return std::nullopt;
}
