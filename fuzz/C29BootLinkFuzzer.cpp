// The C29 boot ROM packet adapter receiving a byte stream (its acknowledges go out on the port).
#include "SerialLinkFuzzing.h"

#include "comm/c29_boot_packet/TiC29BootPacketAdapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    fuzzlink::LinkRun<TiC29BootPacketAdapter> run(false);
    run.receive(data, size);
    return 0;
}
