/*
 * Puts a plain interface over the Lua engine: settings are stored in the engine, queries are
 * forwarded to it, and its error text is copied into mLastError on failure. A generation passes
 * through the engine first and then through the reflash check, and succeeds only if both do.
 */
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include "security/seccfg_gen/LuaSeccfgGen.h"

#include <utility>

TiC29SeccfgGenerator::TiC29SeccfgGenerator() : TiC29SeccfgGenerator(engineModules()) {}

TiC29SeccfgGenerator::TiC29SeccfgGenerator(std::vector<EngineModule> modules)
    : mEngine(std::make_unique<LuaSeccfgGen>()), mModules(std::move(modules))
{
}

// Defined here because the header only forward-declares LuaSeccfgGen, and unique_ptr needs the
// complete type to delete it.
TiC29SeccfgGenerator::~TiC29SeccfgGenerator() = default;

// Returns false so that callers can chain it after a failed engine call with ||.
bool TiC29SeccfgGenerator::engineFailure()
{
    mLastError = mEngine->errorText();
    return false;
}

bool TiC29SeccfgGenerator::init()
{
    return mEngine->initialise(mModules) || engineFailure();
}

// Only stored here; it takes effect with the next generation.
void TiC29SeccfgGenerator::setSsuModeOverride(int mode)
{
    mEngine->ssuModeOverride = mode;
}

void TiC29SeccfgGenerator::setDevice(const std::string& device)
{
    mEngine->device = device;
}

void TiC29SeccfgGenerator::setRoute(const std::string& route)
{
    mEngine->route = route;
}

void TiC29SeccfgGenerator::setDefaultRoute(const std::string& route)
{
    mEngine->defaultRoute = route;
}

bool TiC29SeccfgGenerator::generate(const std::string& input, bool isFile)
{
    // Drops the refusal of an earlier run. mLastError is not cleared, so it has meaning only after
    // a call that returned false.
    mRefusal.clear();
    if (!mEngine->generate(input, isFile))
        return engineFailure();
    return checkReflashGuard();
}

bool TiC29SeccfgGenerator::generateFromFile(const std::string& path)
{
    return generate(path, true);
}

bool TiC29SeccfgGenerator::generateFromScript(const std::string& text)
{
    return generate(text, false);
}

// Names must match exactly, so "cpu1" is unknown. An empty image also gives false, but leaves
// mLastError as it was.
bool TiC29SeccfgGenerator::getSeccfg(const std::string& cpu, std::vector<uint8_t>& out)
{
    const std::vector<uint8_t>* image = nullptr;
    if (cpu == "CPU1")
        image = &mEngine->cpu1;
    else if (cpu == "CPU2")
        image = &mEngine->cpu2;
    else if (cpu == "CPU3")
        image = &mEngine->cpu3;
    if (image == nullptr)
    {
        mLastError = "Unknown CPU: " + cpu;
        return false;
    }
    out = *image;
    return !out.empty();
}

// The reference points into the engine and is valid only as long as this generator.
const std::vector<std::string>& TiC29SeccfgGenerator::getWildcardYields() const
{
    return mEngine->wildcardYields;
}

const std::vector<std::string>& TiC29SeccfgGenerator::getGenerationNotes() const
{
    return mEngine->generationNotes;
}

const ReflashGuards& TiC29SeccfgGenerator::getReflashGuards() const
{
    return mEngine->guards;
}

bool TiC29SeccfgGenerator::getFlasherFootprint(const std::string& kernel, bool debugConsole,
                                               SecurityFlasherFootprint& out)
{
    return mEngine->flasherFootprint(kernel, debugConsole, out) || engineFailure();
}

bool TiC29SeccfgGenerator::getPeripheralNames(std::vector<std::string>& out)
{
    return mEngine->peripheralNames(out) || engineFailure();
}

bool TiC29SeccfgGenerator::getPeripheralExtents(std::vector<SecurityPeripheralExtent>& out)
{
    return mEngine->peripheralExtents(out) || engineFailure();
}

