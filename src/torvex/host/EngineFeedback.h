#pragma once

#include <string>
#include <vector>

// The engine's feedback texts as its hosts read them.
namespace host {

// One "action_feedback" record.
struct FeedbackElement
{
    std::string text;
    std::string error;
    double progress = 0.0;
    bool link = false;

    // The last record of a run: progress exactly 1, or an error.
    bool isFinal() const { return progress == 1.0 || !error.empty(); }
};

// The leading well-formed "action_feedback" records of a feedback text (a JSON array of
// {"key": "action_feedback", "val": {"text", "progress", "error"[, "link"]}}), up to the first element that
// is not one. A text that is not such an array gives none. With `fractionOnly`, a progress written as an
// integer (1 rather than 1.0) makes its element not one.
std::vector<FeedbackElement> readFeedbackElements(const std::string& feedback, bool fractionOnly = false);

} // namespace host
