// libtvx's reading of tvx-cli's output: any bytes, in reads of any size. Until a line ends the run, how the
// bytes were split never matters; the state stays one of the four, an ended run is done or failed, and no
// kept text outgrows the line limit.
#include "torvex/capi/ProgressLineReader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

bool sameStatus(const capi::RunStatus& a, const capi::RunStatus& b)
{
    const bool sameProgress = (std::isnan(a.progress) && std::isnan(b.progress)) ||
                              std::memcmp(&a.progress, &b.progress, sizeof(double)) == 0;
    return a.state == b.state && a.text == b.text && sameProgress && a.errorCode == b.errorCode &&
           a.errorText == b.errorText;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t readSize = std::size_t(data[0] % 64) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    capi::RunStatus split;
    capi::ProgressLineReader splitReader;
    for (std::size_t at = 0; at < length; at += readSize)
        splitReader.feed(bytes + at, std::min(readSize, length - at), split);
    splitReader.finish();

    capi::RunStatus whole;
    capi::ProgressLineReader wholeReader;
    wholeReader.feed(bytes, length, whole);
    wholeReader.finish();

    if (split.state < capi::kIdle || split.state > capi::kFailed)
        abort();
    if (splitReader.ended() != (split.state == capi::kDone || split.state == capi::kFailed))
        abort();
    if (splitReader.ended() != wholeReader.ended())
        abort();
    if (!splitReader.ended() && !sameStatus(split, whole))
        abort();
    if (split.text.size() > capi::LineAssembler::kLineLimit ||
        splitReader.lastPlainLine().size() > capi::LineAssembler::kLineLimit)
        abort();

    capi::LastLine last;
    last.feed(bytes, length);
    last.finish();
    if (last.text().size() > capi::LineAssembler::kLineLimit || last.text().find('\n') != std::string::npos)
        abort();
    return 0;
}
