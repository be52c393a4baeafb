#pragma once

#include "security/seccfg/SecurityFootprint.h"
#include "security/seccfg_gen/EngineModules.h"
#include "security/seccfg_gen/ReflashGuards.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LuaSeccfgGen;

// Generates the three per-CPU SECCFG images of an F29H85x-family device from a security-configuration
// profile, with the embedded generator engine in a private interpreter, and answers the engine's device
// queries. Create, init() once, set what is needed, then generate and read back images and diagnostics.
// An init failure is final for the object. One thread at a time.
class TiC29SeccfgGenerator
{
public:
    TiC29SeccfgGenerator();
    // An engine built from other modules than the embedded ones (for tests of the loading steps).
    explicit TiC29SeccfgGenerator(std::vector<EngineModule> modules);
    TiC29SeccfgGenerator(const TiC29SeccfgGenerator&) = delete;
    TiC29SeccfgGenerator& operator=(const TiC29SeccfgGenerator&) = delete;
    virtual ~TiC29SeccfgGenerator();

    bool init();

    void setReviewOnly(bool reviewOnly) { mReviewOnly = reviewOnly; }
    void setSsuModeOverride(int mode);
    void setDevice(const std::string& device);
    void setRoute(const std::string& route);
    void setDefaultRoute(const std::string& route);

    bool generateFromFile(const std::string& path);
    bool generateFromScript(const std::string& text);

    bool getSeccfg(const std::string& cpu, std::vector<uint8_t>& out);
    const std::vector<std::string>& getWildcardYields() const;
    const std::vector<std::string>& getGenerationNotes() const;
    const ReflashGuards& getReflashGuards() const;

    bool getFlasherFootprint(const std::string& kernel, bool debugConsole, SecurityFlasherFootprint& out);
    bool getPeripheralNames(std::vector<std::string>& out);
    bool getPeripheralExtents(std::vector<SecurityPeripheralExtent>& out);

    bool checkReflashGuard();

    const std::string& getRefusal() const { return mRefusal; }
    const std::string& getLastError() const { return mLastError; }

    // The engine, for diagnostics and tests that look at its model directly.
    LuaSeccfgGen& engine() { return *mEngine; }

private:
    bool generate(const std::string& input, bool isFile);
    bool engineFailure();

    std::unique_ptr<LuaSeccfgGen> mEngine;
    std::vector<EngineModule> mModules;
    bool mReviewOnly = false;
    std::string mRefusal;
    std::string mLastError;
};

// The peripheral register blocks of the engine's device table (inclusive ends), built once per process;
// empty when the engine cannot start. Safe under concurrent first callers.
const std::vector<SecurityPeripheralExtent>& devicePeripheralExtents();

// The default flash kernel's footprint on `device`, without the debug console; empty when the device or
// the engine fails. Every call runs a generator of its own.
SecurityFlasherFootprint deviceFlasherFootprint(const std::string& device);
