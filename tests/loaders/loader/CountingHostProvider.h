#pragma once

#include "image/LoggingProvider.h"

#include <string>
#include <vector>

// Records that reached the host's own provider, and their texts.
int hostLogRecords();
std::vector<std::string> hostLogLines();
