#include "torvex/cli/BuildStamp.h"

#include <string_view>

namespace cli {

std::string buildDateTime()
{
    // The compiler's date reads "Mmm dd yyyy", with a blank before a one-digit day.
    const std::string_view date = __DATE__;
    std::string day(date.substr(4, 2));
    if (day[0] == ' ')
        day[0] = '0';
    return std::string(date.substr(7, 4)) + "-" + std::string(date.substr(0, 3)) + "-" + day + " " + __TIME__;
}

} // namespace cli
