#pragma once

#include <optional>
#include <string>

// One "action_feedback" record list: [{"key":"action_feedback","val":{"text","progress","error"[,"link"]}}].
// The progress is always written with a fractional part (0.0, 0.46, 1.0); records of actions that are
// no programming job leave "link" out.
std::string actionFeedback(const std::string& text, double progress, const std::string& error,
    std::optional<bool> link = std::nullopt);
