/*
 * Separates reports from the process's other output by rearranging file descriptors. The redirect
 * fills one shared stream, and reportStream hands out that stream, or std::cout as long as it is
 * empty.
 */
#include "torvex/cli/ReportStream.h"

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace cli {

namespace {

using DescriptorStream = boost::iostreams::stream<boost::iostreams::file_descriptor_sink>;

std::unique_ptr<DescriptorStream>& keptStream()
{
    static std::unique_ptr<DescriptorStream> stream;
    return stream;
}

bool redirected = false;

} // namespace

void redirectStdoutForReport()
{
    if (redirected)
        return;
    // Set before the attempt, so a failed redirect is not tried again.
    redirected = true;
    // Text still buffered has to leave before descriptor 1 changes, or it would end up on standard
    // error.
    std::cout.flush();
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    if (kept < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        // Without a duplicate the report shares standard output with everything else.
        if (kept >= 0)
            close(kept);
        return;
    }
    // With close_handle the stream owns the duplicate and closes it.
    keptStream() = std::make_unique<DescriptorStream>(
        boost::iostreams::file_descriptor_sink(kept, boost::iostreams::close_handle));
}

std::ostream& reportStream()
{
    if (keptStream())
        return *keptStream();
    return std::cout;
}

} // namespace cli
