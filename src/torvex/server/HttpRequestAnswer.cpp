/*
 * Turns a request that has been read whole into the response to send and the decision whether the
 * server stops afterwards. The headers that tell a web page's request apart are collected and
 * judged first, and only then does the method choose the answer. No state is kept between calls
 * and no socket is touched: the caller writes the response and acts on stopsServer.
 */
#include "torvex/server/HttpRequestAnswer.h"

#include "torvex/server/BrowserRefusal.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/ostream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>

namespace http = boost::beast::http;

namespace {

const char* const kStopPage = "<html>\n"
                              "<head><title>RPC Server</title></head>\n"
                              "<body>\n"
                              "<h1>RPC Server Stopped.</h1>\n"
                              "<p>Torvex by Morvale.</p>\n"
                              "</body>\n"
                              "</html>\n";

// An absent field gives nullopt while a field sent without a value gives an empty string, so the
// refusal check can tell the two apart.
std::optional<std::string> fieldValue(const HttpRequest& request, http::field field)
{
    const auto found = request.find(field);
    if (found == request.end())
        return std::nullopt;
    return std::string(found->value());
}

void respond(HttpResponse& response, http::status status, const char* contentType, const std::string& body)
{
    response.result(status);
    response.set(http::field::content_type, contentType);
    boost::beast::ostream(response.body()) << body;
    // Derives Content-Length from the body, so it has to follow the write into the body.
    response.prepare_payload();
}

} // namespace

HttpAnswer answerHttpRequest(const HttpRequest& request, bool loopbackBind, const RemoteCommand::RequestHandler& handler)
{
    HttpAnswer answer;
    HttpResponse& response = answer.response;
    response.version(request.version());
    // The Connection field depends on the version, which is therefore set first: HTTP/1.1 gets
    // "close", while 1.0 closes by default.
    response.keep_alive(false);

    RequestOrigin origin;
    origin.isPost = request.method() == http::verb::post;
    origin.origin = fieldValue(request, http::field::origin);
    origin.secFetchSite = fieldValue(request, http::field::sec_fetch_site);
    origin.host = fieldValue(request, http::field::host);
    origin.contentType = fieldValue(request, http::field::content_type);
    // A refusal leaves stopsServer false, so a refused GET does not stop the server.
    if (const auto refusal = refuseBrowserRequest(origin, loopbackBind))
        respond(response, http::int_to_status(refusal->status), "text/plain", refusal->text);
    else if (request.method() == http::verb::post)
    {
        response.set(http::field::server, "Beast");
        std::string reply;
        handler(boost::beast::buffers_to_string(request.body().data()), reply);
        respond(response, http::status::ok, "application/json", reply);
    }
    else if (request.method() == http::verb::get)
    {
        response.set(http::field::server, "Beast");
        respond(response, http::status::ok, "text/html", kStopPage);
        answer.stopsServer = true;
    }
    else
    {
        respond(response, http::status::bad_request, "text/plain",
            "Invalid request-method '" + std::string(request.method_string()) + "'");
        answer.stopsServer = true;
    }
    return answer;
}
