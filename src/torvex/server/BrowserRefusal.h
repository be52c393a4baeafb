#pragma once

#include <optional>
#include <string>

// Any web page open in the user's browser can send requests to a port on this machine: a cross-site POST
// with a text/plain body needs no preflight, an image's GET needs none either, and a host name that a page
// rebinds to 127.0.0.1 arrives with a foreign Host field. Such requests are refused before they are served.

// What a request carries that tells a browser's request from a local program's.
struct RequestOrigin
{
    bool isPost = false;
    std::optional<std::string> origin;        // the Origin field
    std::optional<std::string> secFetchSite;  // the Sec-Fetch-Site field
    std::optional<std::string> host;          // the Host field
    std::optional<std::string> contentType;   // the Content-Type field
};

struct Refusal
{
    unsigned status = 0; // 403 or 415
    std::string text;    // the text/plain body
};

// The refusal a request gets, or none when it is served. `loopbackBind`: the server listens on a loopback
// address, so every Host but a loopback address or "localhost" is a rebinding name.
std::optional<Refusal> refuseBrowserRequest(const RequestOrigin& request, bool loopbackBind);

// Whether a Host field's value (a name or an address, with or without a port) names this machine's
// loopback interface.
bool isLoopbackHost(const std::string& host);
