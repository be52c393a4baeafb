#pragma once

#include <string>
#include <vector>

namespace manual_test {

// The manual's page of that name in the source tree (docs/<name>).
std::string manualPage(const std::string& name);

// The rows of the first table of the Markdown text whose header row is exactly `header`, each row's cells
// trimmed; a row is a line that begins with '|' after the delimiter row.
std::vector<std::vector<std::string>> manualTableRows(const std::string& markdown,
    const std::vector<std::string>& header);

// The text of one cell as the lookups give it: code marks kept, a function's "()" not added.
std::string withoutCodeMarks(std::string cell);

} // namespace manual_test
