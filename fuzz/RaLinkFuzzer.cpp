// The RA packet adapter receiving a byte stream. Byte 0: bit 0 the received address goes to the target
// address; the rest arrives on the port.
#include "SerialLinkFuzzing.h"

#include "comm/ra_packet/RaPacketAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    fuzzlink::LinkRun<RaPacketAdapter> run(false, (data[0] & 1) != 0);
    run.receive(data + 1, size - 1);
    return 0;
}
