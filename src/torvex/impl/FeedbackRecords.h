#pragma once

#include <string>
#include <utility>
#include <vector>

// A feedback record list: a compact JSON array of {"key": key, "val": text} objects.
std::string recordList(const std::vector<std::pair<std::string, std::string>>& records);
std::string recordList(const std::string& key, const std::string& value);
