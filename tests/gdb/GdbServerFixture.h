#pragma once

#include "ChildProcess.h"
#include "GdbRawClient.h"
#include "gdb/GdbOverSocketServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The client's next bytes are exactly `expected` (waiting for as many as it holds).
inline ::testing::AssertionResult receives(GdbRawClient& client, const std::string& expected)
{
    const auto got = client.read(expected.size());
    if (got == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "received \"" << got << "\" where \"" << expected << "\" was due";
}

// Nothing more reaches the client for a short spell. Only after the server is known to have decided, so
// that a fault shows at once and a loaded machine cannot make a sound server fail.
inline bool staysQuiet(GdbRawClient& client)
{
    return client.read(1, std::chrono::milliseconds(100)).empty();
}

// A GDB socket server open on a reserved loopback port, with the consumer's side done by the test itself.
class GdbServerTest : public ::testing::Test
{
protected:
    static constexpr unsigned int kPatienceMs = 20000;
    static constexpr const char* kMarker = "qMarker";

    void SetUp() override { ASSERT_TRUE(server.open("", port())) << server.errorString(); }

    unsigned short port() const { return reservation.port(); }

    std::unique_ptr<GdbRawClient> connect(GdbRawClient::Options options = {})
    {
        auto client = std::make_unique<GdbRawClient>(port(), options);
        EXPECT_TRUE(client->connected());
        return client;
    }

    // The next transaction from the queue; empty when none comes in time.
    boost::shared_ptr<GdbTransaction> next()
    {
        boost::shared_ptr<GdbTransaction> transaction;
        EXPECT_TRUE(server.getPacket(transaction, kPatienceMs)) << "no transaction came";
        return transaction;
    }

    // The request of the next transaction; "<none>" when none comes in time.
    std::string nextRequest()
    {
        const auto transaction = next();
        return transaction ? transaction->request : "<none>";
    }

    // Answers the transaction through the server.
    void answer(const boost::shared_ptr<GdbTransaction>& transaction, const std::string& reply)
    {
        ASSERT_TRUE(transaction);
        transaction->reply = reply;
        EXPECT_TRUE(server.putPacket(transaction, 0));
    }

    // Sends a marker packet and collects the requests delivered up to it: whatever the session delivers for the
    // bytes sent before comes first, as one I/O thread handles them in order.
    std::vector<std::string> requestsThroughMarker(GdbRawClient& client, bool acknowledged = true)
    {
        client.send(gdbClientFrame(kMarker));
        if (acknowledged)
        {
            EXPECT_TRUE(receives(client, "+"));
        }
        std::vector<std::string> requests;
        while (auto transaction = next())
        {
            if (transaction->request == kMarker)
                return requests;
            requests.push_back(transaction->request);
        }
        ADD_FAILURE() << "the marker never came";
        return requests;
    }

    PortReservation reservation;
    GdbOverSocketServer server;
};
