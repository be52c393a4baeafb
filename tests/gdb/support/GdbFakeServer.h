#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A scriptable GDB remote-protocol server on a loopback port, for testing clients. It serves one connection
// at a time (a later one once the earlier has closed), records every byte it receives and every packet's
// payload, and answers each packet from a script with raw bytes written as they stand, so that a test can
// send well-formed frames or any misbehaviour (damaged checksums, noise, endless payloads, silence).
class GdbFakeServer
{
public:
    using Clock = std::chrono::steady_clock;
    // The raw pieces written, in order, after a packet with this payload ("\x03" for an interrupt byte).
    using Script = std::function<std::vector<std::string>(const std::string& payload)>;

    // How the server acknowledges a received packet.
    enum class Ack
    {
        Plus,    // '+' for a good checksum, '-' for a bad one
        Minus,   // '-' whatever came
        Nothing, // never a byte
    };

    GdbFakeServer();
    GdbFakeServer(const GdbFakeServer&) = delete;
    GdbFakeServer& operator=(const GdbFakeServer&) = delete;
    ~GdbFakeServer();

    unsigned short port() const { return mPort; }
    // "127.0.0.1:<port>", the socket serial adapter's channel text.
    std::string address() const;

    // Without a script every packet is answered with an empty reply.
    void setScript(Script script);
    // After a packet "QStartNoAckMode" answered "OK" the server stops acknowledging on its own, until the
    // next connection.
    void setAck(Ack ack);

    // Writes the bytes to the connection now (a stop reply after an interrupt, say); false without one.
    bool sendRaw(const std::string& bytes);
    // Closes the current connection from this end.
    void dropConnection();

    // Every byte received since the start, over all connections.
    std::string received() const;
    // The payloads of the packets received, decoded ("\x03" for an interrupt byte).
    std::vector<std::string> requests() const;
    // Waits until at least `count` packets came.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until at least `count` bytes came.
    bool waitForBytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::size_t connections() const;

private:
    void serve();
    void serveConnection(int fd);
    void handlePacket(int fd, const std::string& wire, unsigned int checksum);
    bool writeAll(int fd, const std::string& bytes);

    int mListener = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mStopping{false};
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    Script mScript;
    Ack mAck = Ack::Plus;
    bool mNoAckByRequest = false;
    int mConnection = -1;
    std::size_t mConnections = 0;
    std::string mReceived;
    std::vector<std::string> mRequests;
    // Serialises writes of the serving thread and of sendRaw.
    std::mutex mWriteMutex;
    std::thread mThread;
};

// The frame of a reply: '$', the bytes as given, '#' and their sum in two lower-case hexadecimal digits.
std::string gdbReplyFrame(const std::string& wire);
// The same with a checksum that does not match.
std::string gdbDamagedReplyFrame(const std::string& wire);
// A console packet "O" + the text in hexadecimal, framed.
std::string gdbConsoleFrame(const std::string& text);
