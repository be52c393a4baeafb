#pragma once

#include <string>

// The communication-log line format of a loader class: "[" + tag + "%1%]:%2%", %1% the line's level and
// %2% its text. Empty for a class without a tag, whose lines are not written.
std::string loaderLogFormat(const std::string& loaderClass);
