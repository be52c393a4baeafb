/*
 * Writes one line and flushes it, under a single lock for all streams.
 */
#include "torvex/server/ServerReport.h"

#include <mutex>

namespace server {

void writeReportLine(std::ostream& out, const std::string& line)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    out << line << std::endl;
}

} // namespace server
