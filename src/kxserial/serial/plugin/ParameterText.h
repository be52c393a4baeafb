#pragma once

#include <string>

// Parameter values reach the adapters as text. A number is decimal with an optional leading "+" or "-"
// and must fit a signed 32-bit int; anything else (empty, letters, trailing characters) is refused.
bool parseDecimalInt(const std::string& text, int& value);

// The "poll_period_ms" of the shared-memory channels: a decimal int above 0 (a period of 0 or below would
// make their polls spin).
bool parsePollPeriodMs(const std::string& text, int& periodMs);
