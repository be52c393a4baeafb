/*
 * Checks ModbusPacketAdapter against libmodbus as the peer, over a pty and over TCP. In both tests
 * a thread runs serve() while the test thread sends two PDUs through the adapter and compares the
 * answers. The counts have to agree: serve() returns after two answered requests, and that lets
 * join() return. The thread uses the libmodbus context until then, so it is closed and freed after
 * the join.
 */
#include "comm/modbus_packet/ModbusPacketAdapter.h"
#include "comm/modbus_packet/ModbusPeerPorts.h"
#include "comm/serial_link/AdapterFixture.h"

#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
using namespace linktest;

// The holding registers every peer serves.
constexpr std::uint16_t kRegisters[] = {0x1234, 0x002A, 0xBEEF};

// Serves `requests` requests of one libmodbus context with a register map, then lets go of it.
void serve(modbus_t* context, int requests)
{
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 3, 0);
    std::copy(std::begin(kRegisters), std::end(kRegisters), map->tab_registers);
    // If no request comes within 10 seconds, modbus_receive fails, which ends the loop and the
    // thread rather than blocking join().
    modbus_set_indication_timeout(context, 10, 0);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (int served = 0; served < requests;)
    {
        const int length = modbus_receive(context, query);
        if (length < 0)
        {
            ADD_FAILURE() << "libmodbus: " << modbus_strerror(errno);
            break;
        }
        // Zero means a request for another slave; it gets no reply and does not count.
        if (length == 0)
            continue;
        modbus_reply(context, query, length, map);
        ++served;
    }
    modbus_mapping_free(map);
}

class ModbusPeerTest : public AdapterFixture<ModbusPacketAdapter>
{
public:
    // Sends one PDU to unit 1 and returns the answer the peer sent back.
    Outcome exchange(std::vector<unsigned char> pdu)
    {
        // The wait starts before the request goes out, so a fast answer finds it in place.
        Probe answer = indication(10000);
        const Outcome written = putAndWait(request(std::move(pdu), 1, 0));
        EXPECT_FALSE(written.code);
        return checked(answer.await());
    }

    void expectRegistersAndException()
    {
        const Outcome registers = exchange(ubytes({0x03, 0x00, 0x00, 0x00, 0x03}));
        ASSERT_FALSE(registers.code) << registers.code.message();
        // Function 3, then 6 data bytes for 3 registers, high byte first: 0x002A comes as 0x00,
        // 0x2A.
        EXPECT_EQ(registers.unit->mData, ubytes({0x03, 0x06, 0x12, 0x34, 0x00, 0x2A, 0xBE, 0xEF}));
        EXPECT_EQ(registers.unit->mSA, 1);

        // An unknown function code draws the exception "illegal function".
        const Outcome exception = exchange(ubytes({0x55}));
        ASSERT_FALSE(exception.code) << exception.code.message();
        // 0xD5 is 0x55 with the top bit set, which marks an exception; 0x01 is the exception code.
        EXPECT_EQ(exception.unit->mData, ubytes({0xD5, 0x01}));
        EXPECT_EQ(exception.unit->mSA, 1);
    }
};

TEST_F(ModbusPeerTest, ReadsRegistersFromAnRtuSlaveOverAPty)
{
    std::string peerPath;
    // Stays open to the end, so the pty keeps an open peer side even when libmodbus has closed its
    // own.
    int peerSide = -1;
    boost::shared_ptr<FdSerialPort> pty(FdSerialPort::openPtyPair(peerPath, peerSide));
    ASSERT_TRUE(pty);
    modbus_t* slave = modbus_new_rtu(peerPath.c_str(), 115200, 'N', 8, 1);
    ASSERT_NE(slave, nullptr);
    modbus_set_slave(slave, 1);
    ASSERT_EQ(modbus_connect(slave), 0) << modbus_strerror(errno);
    attach(pty);
    std::thread peer([slave] { serve(slave, 2); });
    // A failed ASSERT in here leaves just that function, so the join below still runs.
    expectRegistersAndException();
    peer.join();
    modbus_close(slave);
    modbus_free(slave);
    ::close(peerSide);
}

TEST_F(ModbusPeerTest, ReadsRegistersFromATcpServerAsMbap)
{
    // Port 0 lets the system pick a free port, which getsockname then reports.
    modbus_t* server = modbus_new_tcp("127.0.0.1", 0);
    ASSERT_NE(server, nullptr);
    int listening = modbus_tcp_listen(server, 1);
    ASSERT_GE(listening, 0) << modbus_strerror(errno);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    std::thread peer(
        [server, &listening]
        {
            if (modbus_tcp_accept(server, &listening) < 0)
            {
                ADD_FAILURE() << "accept: " << modbus_strerror(errno);
                return;
            }
            serve(server, 2);
        });
    // Connecting works even before the thread calls accept, since the socket already listens.
    boost::shared_ptr<FdSerialPort> stream(FdSerialPort::connectTcp(ntohs(bound.sin_port)));
    ASSERT_TRUE(stream);
    attach(stream);
    expectRegistersAndException();
    peer.join();
    ::close(listening);
    modbus_close(server);
    modbus_free(server);
}
} // namespace
