#pragma once

#include <string>
#include <vector>

// Log records kept by the capturing provider (CapturedLog.cpp), which replaces the host provider in the
// catalogue tests so that records the host would drop can be inspected.
std::vector<std::string> capturedLogRecords();
void clearCapturedLogRecords();
