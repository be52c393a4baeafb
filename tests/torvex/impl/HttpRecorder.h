#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

// A small HTTP server (and proxy: it answers any target) on 127.0.0.1 at a free port. It records each
// request it reads (request line, header and the Content-Length bytes of body, as received), then sends
// the answer bytes and closes; with an empty answer it stays silent and keeps the connection open.
class HttpRecorder
{
public:
    explicit HttpRecorder(std::string answer = std::string());
    ~HttpRecorder();
    HttpRecorder(const HttpRecorder&) = delete;
    HttpRecorder& operator=(const HttpRecorder&) = delete;

    uint16_t port() const { return mPort; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    void setAnswer(std::string answer);
    std::vector<std::string> requests() const;
    // Waits (generously) until `count` requests were read.
    bool waitForRequests(size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) const;

    // An HTTP/1.0 answer with a Content-Length.
    static std::string answer(int status, const std::string& body);

private:
    struct Connection;
    void accept();
    void readHeader(const std::shared_ptr<Connection>& connection);
    void readBody(const std::shared_ptr<Connection>& connection, size_t length);
    void finish(const std::shared_ptr<Connection>& connection);

    boost::asio::io_context mLoop;
    boost::asio::ip::tcp::acceptor mAcceptor;
    uint16_t mPort = 0;
    mutable std::mutex mMutex;
    mutable std::condition_variable mArrived;
    std::string mAnswer;
    std::vector<std::string> mRequests;
    // Silent connections stay open until the recorder goes.
    std::vector<std::shared_ptr<Connection>> mKept;
    std::thread mThread;
};

// Sets or unsets (nullptr) an environment variable for the life of the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string mName;
    bool mHadValue;
    std::string mOldValue;
};

} // namespace engine
