#pragma once

#include "loaders/loader/LegacyJobOptions.h"
#include "loaders/loader/LoaderEngineConfig.h"

#include <cstddef>
#include <string>

// What one stage of a job of the older generation becomes.
struct LegacyStage
{
    std::string loaderName;         // the current loader
    std::string targetAccessModule; // empty when the loader unlocks nothing
    std::string settings;           // compact JSON object
};

// Everything a stage's conversion reads.
struct LegacyStageInput
{
    const std::string& id;
    const LegacyLoaderOptions& options;
    const rapidjson::Value& loader; // the stage's "loader" object
    std::size_t stageCount;
    const std::string& comIf;
    const CanConfiguration* can; // set for CAN jobs
};

// Converts one stage by its legacy identifier; false with the reason in `error`.
bool convertLegacyStage(const LegacyStageInput& input, LegacyStage& stage, std::string& error);
