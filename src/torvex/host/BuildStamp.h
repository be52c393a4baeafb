#pragma once

#include <string>

namespace host {

// The date and time of the build as "yyyy-Mmm-dd hh:mm:ss", for the programs' help banners.
std::string buildDateTime();

} // namespace host
