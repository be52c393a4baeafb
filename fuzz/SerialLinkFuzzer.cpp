// The plain serial packet adapter receiving a byte stream. Byte 0: the receive burst size less one; the
// rest arrives on the port.
#include "SerialLinkFuzzing.h"

#include "comm/serial_packet/SerialPacketAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    fuzzlink::LinkRun<SerialPacketAdapter> run(false);
    run.parameter(R"({"param":"receive_burst_size","value":)" + std::to_string(data[0] + 1) + "}");
    run.receive(data + 1, size - 1);
    return 0;
}
