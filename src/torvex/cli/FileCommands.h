#pragma once

#include <string>

namespace cli {

// Writes `text` to `path`, creating or truncating the file. False leaves the reason in `message`.
bool writeTextFile(const std::string& path, const std::string& text, std::string& message);

} // namespace cli
