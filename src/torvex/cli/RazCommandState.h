#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The state that dared, dared-cp and dared-kp share: what the last security-configuration generation left
// for its report, the route and SSU-mode choices, and the failure that the dispatch reports.
namespace cli {

struct RazCommandState
{
    std::vector<std::string> wildcardYields;
    std::vector<std::string> generationNotes;
    bool reviewOnly = false;
    std::string generationRefusal;
    // Route "hs-fs" when set, "hs-se" otherwise.
    bool hsFsRoute = false;
    // 0: the profile's own SSU mode.
    int32_t ssuModeOverride = 0;
    std::string message;
    int32_t exitStatus = 1;
};

void initCliStateRecord(RazCommandState& state);

// Status of a usage error; every other failure keeps the status the command runs with (1).
constexpr int32_t kUsageErrorStatus = 2;

// Sets the message (and for a usage error the status) and answers false, the shape of every failure of
// the RAZ command operations.
bool razFail(RazCommandState& state, std::string message);
bool razUsageError(RazCommandState& state, std::string message);

} // namespace cli
