// The library's six C functions over its one TorvexDll object.
#include "torvex/capi/TorvexDll.h"
#include "torvex/capi/tvx.h"
#include "utils/Export.h"

#include <algorithm>
#include <cstring>

namespace
{

// At most size - 1 characters and a NUL; nothing for a null buffer or a size below 1.
void copyText(const std::string& text, char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return;
    const std::size_t count = std::min(text.size(), std::size_t(size) - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}

std::string textOf(const char* text)
{
    return text ? std::string(text) : std::string();
}

// The status in one step: the state, or busy (idle or running) in its place; returns the error code.
int copyStatus(int* stateOrBusy, bool busy, double* progress, char* text, int textSize)
{
    capi::RunStatus status;
    const int code = capi::TorvexDll::instance().getStatus(status);
    if (stateOrBusy)
        *stateOrBusy = busy ? (status.state == capi::kIdle || status.state == capi::kRunning ? 1 : 0) : status.state;
    if (progress)
        *progress = status.progress;
    copyText(status.text, text, textSize);
    return code;
}

} // namespace

TVX_EXPORT int tvxInitializeLibrary(void)
{
    capi::TorvexDll& dll = capi::TorvexDll::instance();
    return dll.initialize() ? 0 : dll.errorCode();
}

TVX_EXPORT int tvxProgram(const char* file, const char* passphrase, void* /*reserved*/, const char* port, int wait)
{
    capi::TorvexDll& dll = capi::TorvexDll::instance();
    return dll.program(textOf(file), textOf(passphrase), textOf(port), wait != 0) ? 0 : dll.errorCode();
}

TVX_EXPORT int tvxGetStatus(int* state, double* progress, char* text, int textSize)
{
    return copyStatus(state, false, progress, text, textSize);
}

TVX_EXPORT int tvxGetProgressInfo(int* busy, double* progress, char* text, int textSize)
{
    return copyStatus(busy, true, progress, text, textSize);
}

TVX_EXPORT int tvxGetErrorDescription(int code, char* text, int textSize)
{
    std::string description;
    if (!capi::TorvexDll::instance().getErrorString(code, description))
        description = "Unable to obtain error description.";
    copyText(description, text, textSize);
    return 0;
}

TVX_EXPORT int tvxCloseProgrammingSession(void)
{
    capi::TorvexDll& dll = capi::TorvexDll::instance();
    dll.cancel();
    dll.join();
    return 0;
}
