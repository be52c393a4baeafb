// Engine feedback texts as tvx-cli reads them. Every progress line of an element read must keep the
// fixed form a reader splits at "$" and "@": exactly two of each and one line feed, at the end.
#include "torvex/host/ProgressLines.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkLine(const std::string& line, std::size_t at)
{
    if (std::count(line.begin(), line.end(), '$') != 2 || std::count(line.begin(), line.end(), '@') != std::ptrdiff_t(at) ||
        line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const host::FeedbackElement& element : host::readFeedbackElements(text))
    {
        checkLine(host::formatProgressLine(element), 2);
        checkLine(host::formatFinalFailureLine(element.error), 0);
    }
    return 0;
}
