#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class LogFile;
class AsyncSocketImpl;

// A TCP byte stream with an I/O thread of its own, as a client (connects within a deadline, reconnects by
// itself after losing the server unless told not to) or as a server (listens, serves one client at a time
// and waits for the next when it leaves). Every step is traced on the owner's LogFile.
class AsyncSocket
{
public:
    // Receives each chunk read (1 to 512 bytes) on the I/O thread and answers how many of its first bytes it
    // took; a length of 0 says the connection is gone (the answer is ignored). The bytes it leaves are held
    // and nothing more is read until resumeReading offers them again: TCP's flow control then holds the peer
    // back, and no byte of the stream is lost.
    using ReadCallback = std::function<std::size_t(const char* data, std::size_t length)>;

    // Nothing is opened and no thread runs yet. `log` must outlive the stream.
    AsyncSocket(int connectTimeoutMs, LogFile& log);
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;
    virtual ~AsyncSocket();

    // The host "SERVER" (any case) or an empty host listens on `port` at `listenAddress` (an IPv4 literal);
    // any other host is connected to, within the connect timeout. Throws boost::system::system_error when
    // listening fails, the host cannot be resolved, or no connection was made ("Unable to connect").
    void open(const std::string& host, unsigned int port, const std::string& listenAddress = "127.0.0.1");
    // Stops the stream and joins its I/O thread; the stream can be opened again. Not from the I/O thread.
    void close();
    // Queues the bytes and returns at once; false (nothing queued) while no peer is connected.
    bool write(const std::vector<char>& data);
    // After the callback left bytes of a chunk: offers them again on the I/O thread and reads on once all are
    // taken. From any thread; nothing happens while no bytes are held.
    void resumeReading();
    // Set before open: whether a client reconnects by itself after losing its server.
    void setReconnect(bool reconnect);
    // Asks a client connect in progress (inside open on another thread) to give up.
    void cancelConnect();
    // Changes the trace sink (its output, its start time) safely while the I/O thread traces.
    void withLog(const std::function<void(LogFile& log)>& change);

    // Set before open and left alone while the stream runs.
    void setReadCallback(ReadCallback callback);
    void clearReadCallback();

private:
    std::shared_ptr<AsyncSocketImpl> mImpl;
};

// The stream whose reads go to a callback; destroying it never calls the callback.
class CallbackAsyncSocket : public AsyncSocket
{
public:
    using AsyncSocket::AsyncSocket;
    ~CallbackAsyncSocket() override;

    void setCallback(ReadCallback callback);
    void clearCallback();
};
