#include "security/seccfg/SeccfgDebugPassword.h"

#include <mutex>

namespace {

std::mutex passwordMutex;

SeccfgDebugPassword& storedPassword()
{
    static SeccfgDebugPassword password = [] {
        SeccfgDebugPassword value;
        value.fill(0xD2);
        return value;
    }();
    return password;
}

} // namespace

SeccfgDebugPassword engineDefaultDebugPassword()
{
    const std::lock_guard<std::mutex> lock(passwordMutex);
    return storedPassword();
}

void setEngineDefaultDebugPassword(const SeccfgDebugPassword& password)
{
    const std::lock_guard<std::mutex> lock(passwordMutex);
    storedPassword() = password;
}
