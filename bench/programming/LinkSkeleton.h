#pragma once

#include <cstddef>
#include <vector>

// The threads and wake-ups of a link with no protocol above it, one side against the other over loopback
// TCP: per side an owner loop, a private loop run by two workers (writes through a strand) and the socket's
// I/O thread that files arriving bytes under a mutex and wakes the reading worker. Each request and reply
// is one read and one write of its whole size, and every completion goes back to the owner loop, which
// starts the next. What a round trip costs here is what the link design itself costs on this machine.
struct SkeletonTrip
{
    std::size_t request = 0;
    std::size_t reply = 0;
};

struct SkeletonResult
{
    double wall = 0;         // seconds, from the first request to the last reply
    double loaderCpu = 0;    // seconds, all the loader side's threads
    double deviceCpu = 0;    // seconds, all the device side's threads
    double loaderSystem = 0; // the kernel's share of loaderCpu
    double deviceSystem = 0;
};

// False when a socket cannot be set up or a side stops short.
bool runLinkSkeleton(const std::vector<SkeletonTrip>& trips, SkeletonResult& result);
