#pragma once

#include "torvex/impl/Torvex.h"

#include <rapidjson/document.h>

#include <functional>
#include <string>

// Runs `body` with the engine of the staging tree `stage` (shipped, fixture or bare), enabled as tvx-cli
// enables it, in a child process; the child's failures fail the test.
// `settings` given: the settings file the engine finds in its HOME.
void withEngine(const std::string& stage, const std::function<void(Torvex&)>& body,
                const std::string* settings = nullptr);

// The argument maps the test variant's functions recorded since the last call, as a JSON array.
rapidjson::Document recordedCalls(Torvex& engine);

// "<function>: key=value ..." of one recorded call, keys in order.
std::string recordedArguments(const rapidjson::Value& call);
