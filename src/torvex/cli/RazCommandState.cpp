/*
 * Resets the shared command state and records failures in it; both failure functions answer false
 * so that a caller can return their result directly.
 */
#include "torvex/cli/RazCommandState.h"

#include <utility>

namespace cli {

void initCliStateRecord(RazCommandState& state)
{
    state = RazCommandState{};
}

bool razFail(RazCommandState& state, std::string message)
{
    state.message = std::move(message);
    return false;
}

bool razUsageError(RazCommandState& state, std::string message)
{
    state.exitStatus = kUsageErrorStatus;
    return razFail(state, std::move(message));
}

} // namespace cli
