#pragma once

#include "image/ProgData.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The images of a job, one per stage: entry 0 is the job's own image, entry k+1 a copy of the loader
// image attached to entry k. Loaders run from the last entry to entry 0.
using LoaderStageList = std::vector<boost::shared_ptr<ProgData>>;

// The CAN side of a job.
struct CanConfiguration
{
    std::uint32_t bitrate = 0; // bit/s; 0 when the job gives none
    std::string bitTiming;     // a bit-timing text, or empty
    bool bitrateFromPortOptions = false;
    std::uint32_t rxId = 0; // the host receives on it
    bool rxExtended = false;
    std::uint32_t txId = 0; // the host sends with it
    bool txExtended = false;
};

// A job as the engine reads it out of the stage images and the engine document.
struct LoaderEngineConfig
{
    std::string error;
    bool portOptionsAtFault = false;
    std::string chip;
    std::string comIf;
    std::unique_ptr<CanConfiguration> can;
    std::string global;
    std::vector<std::string> loaderNames;
    std::vector<std::string> packetProtocols;
    std::vector<std::string> netLayers;
    std::vector<std::string> loaderTexts;

    // Reads the notes of every stage (converting a job of the older generation first); false with the
    // reason in `error`.
    bool parse(const LoaderStageList& stages, const std::string& document);
};

// True when `note` is a JSON object whose "loader" object holds "id" as a string, which `id` receives.
bool loaderIdOf(const std::string& note, std::string& id);
