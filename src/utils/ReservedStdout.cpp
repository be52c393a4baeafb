#include "utils/ReservedStdout.h"

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

namespace {

using DescriptorStream = boost::iostreams::stream<boost::iostreams::file_descriptor_sink>;

struct Reservation
{
    std::once_flag once;
    int descriptor = -1;
    std::unique_ptr<DescriptorStream> stream;
};

// Never destroyed: threads that outlive main may still write their last lines. What is left in the
// stream's buffer at exit is flushed by flushAtExit.
Reservation& reservation()
{
    static Reservation* instance = new Reservation();
    return *instance;
}

void flushAtExit()
{
    if (reservation().stream)
        reservation().stream->flush();
}

void reserve(Reservation& state)
{
    std::cout.flush();
    std::fflush(stdout);
    // Above the three standard descriptors, so that the kept one never becomes one of them.
    const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (kept < 0)
        return;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        close(kept);
        return;
    }
    state.descriptor = kept;
    state.stream = std::make_unique<DescriptorStream>(
        boost::iostreams::file_descriptor_sink(kept, boost::iostreams::close_handle));
    std::atexit(flushAtExit);
}

} // namespace

void redirectStdoutForReport()
{
    Reservation& state = reservation();
    std::call_once(state.once, [&state] { reserve(state); });
}

std::ostream& reportStream()
{
    Reservation& state = reservation();
    if (state.stream)
        return *state.stream;
    return std::cout;
}

int reportDescriptor()
{
    return reservation().descriptor;
}
