#pragma once

#include "torvex/cli/RazCommandState.h"

#include <rapidjson/document.h>

#include <string>

// Report documents of the RAZ commands. They go to the report stream: the standard output the program
// started with; with an argument that begins with "--explain-only" nothing else reaches it.
namespace cli {

// The value as compact JSON on one line.
void printReportJson(RazCommandState& state, const rapidjson::Value& value);
void printReportText(RazCommandState& state, const std::string& text);

} // namespace cli
