// The Modbus packet adapter receiving a byte stream. Byte 0: bit 0 the port is a TCP stream (MBAP
// framing, else RTU); bit 1 byte 1 names the loader's custom function code. The rest arrives on the port.
#include "SerialLinkFuzzing.h"

#include "comm/modbus_packet/ModbusPacketAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 8192)
        return 0;
    fuzzlink::LinkRun<ModbusPacketAdapter> run((data[0] & 1) != 0);
    // A short silence ends an RTU frame, so each run stays quick.
    run.parameter(R"({"param":"rtu_break_timeout_ms","value":2})");
    if ((data[0] & 2) != 0)
        run.parameter(R"({"param":"function_code","value":)" + std::to_string(data[1]) + "}");
    run.receive(data + 2, size - 2);
    return 0;
}
