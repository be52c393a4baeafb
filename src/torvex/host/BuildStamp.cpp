#include "torvex/host/BuildStamp.h"

#include <cstdio>
#include <string_view>

namespace host {

std::string buildDateTime()
{
    // The compiler's date reads "Mmm dd yyyy", with a blank before a one-digit day.
    const std::string_view date = __DATE__;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.4s-%.3s-%c%c %s", date.data() + 7, date.data(), date[4] == ' ' ? '0' : date[4],
        date[5], __TIME__);
    return stamp;
}

} // namespace host
