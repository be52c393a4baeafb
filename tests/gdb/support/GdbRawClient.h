#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A byte-exact client of the GDB server over loopback TCP. It writes exactly the bytes it is given, when it
// is told and in the pieces it is told, and records every byte that comes back; reads consume the record
// from a cursor, waiting with a deadline.
class GdbRawClient
{
public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kPatience{20000};

    struct Options
    {
        // SO_RCVBUF set before connecting (0: the system's), to keep the server's writes in flight.
        int receiveBufferBytes = 0;
        // False: nothing is read from the socket until startReading().
        bool reading = true;
    };

    explicit GdbRawClient(unsigned short port) : GdbRawClient(port, Options()) {}
    GdbRawClient(unsigned short port, Options options);
    GdbRawClient(const GdbRawClient&) = delete;
    GdbRawClient& operator=(const GdbRawClient&) = delete;
    ~GdbRawClient();

    bool connected() const { return mFd >= 0; }

    // Writes all the bytes (blocking until the system took them).
    void send(std::string_view bytes);
    // Writes the bytes in pieces of the given sizes (the rest as a last piece), pausing between pieces so that
    // the server most likely reads each on its own.
    void sendInPieces(std::string_view bytes, const std::vector<std::size_t>& sizes);

    // The next `count` unread bytes, consumed; fewer when they do not all come within the timeout.
    std::string read(std::size_t count, Timeout timeout = kPatience);
    // The unread bytes up to and including the first `text`, consumed; nothing when it does not come.
    std::optional<std::string> readThrough(std::string_view text, Timeout timeout = kPatience);
    // Waits until at least `count` unread bytes are there; consumes nothing.
    bool waitForUnread(std::size_t count, Timeout timeout = kPatience);
    // The bytes received and not yet consumed.
    std::string unread() const;
    // Every byte received since connecting.
    std::string received() const;

    void startReading();
    // True once the server has closed the connection (end of stream or reset), waiting at most the timeout.
    bool waitClosedByServer(Timeout timeout = kPatience);
    // Shuts this end down in order: the server reads the end of the stream.
    void close();
    // Drops the connection with a reset; nothing more is sent or received.
    void reset();

private:
    void readLoop();
    void stopReader();

    int mFd = -1;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::string mReceived;
    std::size_t mCursor = 0;
    bool mReading = true;
    bool mClosedByServer = false;
    bool mStopping = false;
    std::thread mReader;
};

// The frame a client sends: '$', the bytes as given, '#' and their sum modulo 256 in two hexadecimal digits.
std::string gdbClientFrame(std::string_view wireBytes);
