#pragma once

#include "torvex/host/EngineFeedback.h"

#include <string>

// The progress lines that tvx-cli prints for the engine's feedback records, and the marks by which programs
// that run tvx-cli split them. No text inside a line may hold a mark or a line break.
namespace host {

// A line's status stands between two kStatusMark, its progress between two kProgressMark; a status that
// begins with kErrorWord ends the run failed, its message after the first colon.
inline constexpr char kStatusMark = '$';
inline constexpr char kProgressMark = '@';
inline constexpr const char* kErrorWord = "Error";

// Line breaks, "$" and "@" become blanks; white space at both ends goes.
std::string sanitizeProgressText(const std::string& text);

// "$<text or Error:<error>>$ @<progress>@" and a line feed.
std::string formatProgressLine(const FeedbackElement& element);

// "$Error:<message>$" and a line feed: a failed load that never saw a final record.
std::string formatFinalFailureLine(const std::string& message);

} // namespace host
