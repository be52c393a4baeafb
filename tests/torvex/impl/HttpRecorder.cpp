// The in-test HTTP server and proxy that records what the update check sends.
#include "HttpRecorder.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/algorithm/string/case_conv.hpp>

#include <cstdlib>

namespace engine {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// One accepted client. Each pending handler captures the shared_ptr, so socket, buffer and answer
// live as long as an operation uses them. The buffer takes at most 1 << 20 = 1048576 bytes, which
// also bounds the header search.
struct HttpRecorder::Connection
{
    explicit Connection(asio::io_context& loop) : socket(loop) {}
    tcp::socket socket;
    asio::streambuf buffer{1 << 20};
    std::string request;
    std::string answer;
};

// Port 0 lets the system pick a free port. The first accept is queued before the thread starts,
// since run() returns at once when the loop has no work.
HttpRecorder::HttpRecorder(std::string answer)
    : mAcceptor(mLoop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), mAnswer(std::move(answer))
{
    mPort = mAcceptor.local_endpoint().port();
    accept();
    mThread = std::thread([this] { mLoop.run(); });
}

HttpRecorder::~HttpRecorder()
{
    // Stopping makes run() return even with accepts or reads pending. The join must follow before
    // members go, because the handlers use them on that thread.
    mLoop.stop();
    mThread.join();
}

std::string HttpRecorder::url() const
{
    return "http://127.0.0.1:" + std::to_string(mPort);
}

void HttpRecorder::setAnswer(std::string answer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer = std::move(answer);
}

std::vector<std::string> HttpRecorder::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

bool HttpRecorder::waitForRequests(size_t count, std::chrono::seconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The count includes requests that arrived before the call. The result is false when the time
    // runs out first.
    return mArrived.wait_for(lock, timeout, [&] { return mRequests.size() >= count; });
}

std::string HttpRecorder::answer(int status, const std::string& body)
{
    return "HTTP/1.0 " + std::to_string(status) + " Answer\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
}

void HttpRecorder::accept()
{
    auto connection = std::make_shared<Connection>(mLoop);
    mAcceptor.async_accept(connection->socket, [this, connection](const error_code& error) {
        // An error here ends the chain of accepts, as only a successful one queues the next.
        if (error)
            return;
        readHeader(connection);
        accept();
    });
}

void HttpRecorder::readHeader(const std::shared_ptr<Connection>& connection)
{
    // The read can go past the blank line, so the buffer may already hold part of the body;
    // headerEnd counts only the header with its blank line.
    asio::async_read_until(connection->socket, connection->buffer, "\r\n\r\n",
        [this, connection](const error_code& error, size_t headerEnd) {
            if (error)
                return;
            const auto data = connection->buffer.data();
            std::string header(asio::buffers_begin(data), asio::buffers_begin(data) + headerEnd);
            const std::string lower = boost::algorithm::to_lower_copy(header);
            size_t length = 0;
            // The leading line break ties the match to the start of a header line. The pattern is
            // 2 + 15 = 17 characters long, hence the 17 skipped below; strtoul then passes blanks
            // and stops at the line end.
            const size_t field = lower.find("\r\ncontent-length:");
            if (field != std::string::npos)
                length = std::strtoul(lower.c_str() + field + 17, nullptr, 10);
            // The total counts from the start of the header: 100 header bytes and a length of 5
            // give 105. The cap keeps it within what the buffer can hold.
            readBody(connection, std::min<size_t>(headerEnd + length, 1 << 20));
        });
}

void HttpRecorder::readBody(const std::shared_ptr<Connection>& connection, size_t total)
{
    const size_t have = connection->buffer.size();
    if (have >= total)
        return finish(connection);
    // Only the missing bytes are asked for, so the next call finds have equal to total and
    // finishes.
    asio::async_read(connection->socket, connection->buffer, asio::transfer_exactly(total - have),
        [this, connection, total](const error_code& error, size_t) {
            if (error)
                return;
            readBody(connection, total);
        });
}

void HttpRecorder::finish(const std::shared_ptr<Connection>& connection)
{
    const auto data = connection->buffer.data();
    connection->request.assign(asio::buffers_begin(data), asio::buffers_end(data));
    {
        // Recording and picking the answer share one lock, so a test that has seen the request can
        // call setAnswer without changing the reply to it.
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(connection->request);
        connection->answer = mAnswer;
        if (connection->answer.empty())
            mKept.push_back(connection);
    }
    mArrived.notify_all();
    if (connection->answer.empty())
        return;
    // asio::buffer only refers to the bytes, so the answer sits in the connection, which the
    // handler keeps alive until the write ends.
    asio::async_write(connection->socket, asio::buffer(connection->answer), [connection](const error_code&, size_t) {
        error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
    });
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : mName(name)
{
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv. mHadValue tells an empty old value from an unset one.
    const char* old = std::getenv(name);
    mHadValue = old != nullptr;
    if (old)
        mOldValue = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (mHadValue)
        setenv(mName.c_str(), mOldValue.c_str(), 1);
    else
        unsetenv(mName.c_str());
}

} // namespace engine
