#pragma once

#include <cstddef>

// The floor under the GDB server's CPU per memory read: the same requests and replies (a 15-byte 'm' packet, a
// reply of 504 bytes in hexadecimal) over loopback TCP from a client thread of this process, answered
//  - by the server's transport alone: its socket thread, the packet service's worker and an owner context with
//    a timer on it, as the command processor's has, that answers each packet at once with a reply made
//    beforehand: every hand-off of a request and its reply, and none of the processor's work;
//  - by one thread that reads each request and writes the reply itself, as a single-threaded server does.
// The figures are the serving threads' alone: the client's CPU and switches are taken out.
struct FloorFigures
{
    double wallUs = 0;   // per request
    double cpuUs = 0;    // per request, every serving thread
    double switches = 0; // per request, voluntary and involuntary
};

bool measureTransportAlone(std::size_t requests, FloorFigures& figures);
bool measureOneThread(std::size_t requests, FloorFigures& figures);
