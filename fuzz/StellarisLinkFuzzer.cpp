// The Stellaris boot loader packet adapter receiving a byte stream (its acknowledges go out on the port).
#include "SerialLinkFuzzing.h"

#include "comm/stellaris_packet/StellarisPacketAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    fuzzlink::LinkRun<StellarisPacketAdapter> run(false);
    run.receive(data, size);
    return 0;
}
