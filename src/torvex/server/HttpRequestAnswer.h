#pragma once

#include "torvex/server/RemoteCommand.h"

#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>

// The request layer of tvx-server's HTTP transport: how much a connection may send, and what a request read
// whole is answered with.

// The most a connection's request may hold, head and body together; a longer one is not read.
constexpr std::size_t kHttpRequestLimit = 1024 * 1024;

using HttpRequest = boost::beast::http::request<boost::beast::http::dynamic_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::dynamic_body>;

struct HttpAnswer
{
    HttpResponse response;
    // A GET (the stop page) or another method: the server stops once the answer is written.
    bool stopsServer = false;
};

// A POST's body goes to `handler` and its reply is the JSON answer; a GET is answered with the stop page and
// any other method with 400. Requests a web page could have made are refused first (BrowserRefusal.h), and
// the handler does not see them. `loopbackBind`: the server listens on a loopback address.
HttpAnswer answerHttpRequest(const HttpRequest& request, bool loopbackBind, const RemoteCommand::RequestHandler& handler);
