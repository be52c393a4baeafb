#pragma once

#include "hex/HexTestSupport.h"

#include <rapidjson/document.h>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace agent_test {

using hextest::TemporaryDirectory;

// A generous bound for one event of a test: a sanitizer build on a loaded two-core machine is slow.
constexpr std::chrono::seconds kEventDeadline{90};

// Writes `content` to the file at `relative` below the directory, making its directories.
void writeBelow(const TemporaryDirectory& directory, const std::string& relative, const std::string& content);

// Puts the fake tvx-gdb (fake_tvx_gdb.py) into a tools directory as "tvx-gdb".
void installFakeTvxGdb(const TemporaryDirectory& tools);
// The process id the fake child left in the tools directory once it runs; -1 after the deadline.
pid_t waitForFakeChild(const TemporaryDirectory& tools, std::chrono::seconds deadline = kEventDeadline);
// Waits until no process of that id exists any more.
bool waitForProcessGone(pid_t pid, std::chrono::seconds deadline = kEventDeadline);

// A tools/call answer as the tests read it.
struct ToolAnswer
{
    std::string text;               // the one content item's text
    rapidjson::Document structured; // null when the result carries none
    bool isError = false;
    bool wellFormed = false;        // one result with one text item, as the builders write it
};

// Reads a tools/call response line; anything but a tool result leaves wellFormed false.
ToolAnswer readToolAnswer(const std::string& line);

// An environment variable set (or, with no value, removed) for the object's life; restored after.
class ScopedEnvironment
{
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string mName;
    std::optional<std::string> mSaved;
};

// True when `line` is exactly one JSON text (no line break inside): what a host takes from each line.
bool isOneJsonText(const std::string& line);

} // namespace agent_test
