// tvx-server's HTTP request layer: the bytes of one connection, read as the transport reads them (Beast's
// parser into a buffer of the transport's limit) while they arrive in pieces, the request answered, and the
// answer written as the transport writes it, then read back. A POST that is served hands its body to the
// handler, here an echo; nothing else reaches it. Byte 0: bits 0-5 the piece size - 1, bit 6 the server
// listens on a loopback address; rest: the bytes the connection sends.
#include "torvex/server/HttpRequestAnswer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

namespace http = boost::beast::http;

// A connection in memory: reads hand out the input at most `piece` bytes at a time, then the end; writes
// are kept.
class PiecewiseStream
{
public:
    PiecewiseStream(const std::uint8_t* data, std::size_t size, std::size_t piece)
        : mData(data), mSize(size), mPiece(piece)
    {
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::beast::error_code& error)
    {
        error = {};
        if (mAt == mSize)
        {
            error = boost::asio::error::eof;
            return 0;
        }
        const std::size_t count = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(mData + mAt, std::min(mPiece, mSize - mAt)));
        mAt += count;
        return count;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers)
    {
        boost::beast::error_code error;
        const std::size_t count = read_some(buffers, error);
        if (error)
            throw boost::system::system_error(error);
        return count;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::beast::error_code& error)
    {
        error = {};
        const std::size_t before = written.size();
        written += boost::beast::buffers_to_string(buffers);
        return written.size() - before;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers)
    {
        boost::beast::error_code error;
        return write_some(buffers, error);
    }

    std::string written;

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
    std::size_t mPiece;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = (data[0] & 0x3F) + 1;
    const bool loopbackBind = (data[0] & 0x40) != 0;
    PiecewiseStream connection(data + 1, size - 1, piece);
    boost::beast::flat_buffer buffer(kHttpRequestLimit);
    HttpRequest request;
    boost::beast::error_code error;
    http::read(connection, buffer, request, error);
    if (error)
        return 0; // malformed, over a limit or cut off: the transport answers nothing

    bool handled = false;
    std::string handedBody;
    const HttpAnswer answer = answerHttpRequest(request, loopbackBind,
        [&](const std::string& body, std::string& reply) {
            handled = true;
            handedBody = body;
            reply = body;
        });
    const unsigned status = answer.response.result_int();
    if (status != 200 && status != 400 && status != 403 && status != 415)
        abort();
    // Only a served POST reaches the handler, with the request's body; a refused request leaves the server
    // running too, every other one stops it.
    const bool refused = status == 403 || status == 415;
    if (handled != (status == 200 && request.method() == http::verb::post) || answer.stopsServer != (!refused && !handled))
        abort();
    if (handled && handedBody != boost::beast::buffers_to_string(request.body().data()))
        abort();

    // The answer as the client reads it: one whole response with the body that was made.
    http::write(connection, answer.response, error);
    if (error)
        abort();
    PiecewiseStream reply(reinterpret_cast<const std::uint8_t*>(connection.written.data()), connection.written.size(),
        piece);
    boost::beast::flat_buffer replyBuffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(reply, replyBuffer, parser, error);
    if (error || parser.get().result_int() != status ||
        parser.get().body() != boost::beast::buffers_to_string(answer.response.body().data()) || parser.get().keep_alive())
        abort();
    return 0;
}
