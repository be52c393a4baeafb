#pragma once

#include "security/seccfg/SecurityFootprint.h"
#include "security/seccfg_gen/EngineModules.h"
#include "security/seccfg_gen/ReflashGuards.h"
#include "utils/LuaBudget.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct lua_State;

// The generator engine: a private Lua interpreter holding the embedded modules. The modules run with the
// standard libraries; profiles, which may come from outside, run as text in a restricted environment of
// their own. One budget of instructions and memory bounds every call into the interpreter. Every call is
// protected and leaves the value stack as it found it. Used by one thread at a time.
class LuaSeccfgGen
{
public:
    // Bounds of every call into the interpreter.
    static constexpr std::size_t kMaxMemoryBytes = 64u << 20;
    static constexpr std::size_t kMaxInstructions = 20'000'000;
    static constexpr std::size_t kBlock = 2048;

    LuaSeccfgGen();
    LuaSeccfgGen(const LuaSeccfgGen&) = delete;
    LuaSeccfgGen& operator=(const LuaSeccfgGen&) = delete;
    ~LuaSeccfgGen();

    // Registers one module (Base64 Lua source, whitespace ignored) in package.preload; it runs when first
    // required. False with "Load <name>: <reason>" when it does not compile.
    bool preload(const char* moduleName, const char* base64Source);
    // Preloads the modules in order and requires "init"; false at the first failure. A failure is final:
    // the engine refuses every later operation.
    bool initialise(const std::vector<EngineModule>& modules);
    bool ready() const { return mModuleRef >= 0; }

    // One generation from a profile file (isFile) or profile text.
    bool generate(const std::string& input, bool isFile);
    bool extractCpu(const char* name, std::vector<uint8_t>& out);

    bool flasherFootprint(const std::string& kernel, bool debugConsole, SecurityFlasherFootprint& out);
    bool peripheralNames(std::vector<std::string>& out);
    bool peripheralExtents(std::vector<SecurityPeripheralExtent>& out);

    // The caller's overrides, passed to every generation; 0 and empty texts mean not given.
    int ssuModeOverride = 0;
    std::string device;
    std::string route;
    std::string defaultRoute;

    std::vector<std::string> wildcardYields;
    std::vector<std::string> generationNotes;
    ReflashGuards guards;
    std::vector<uint8_t> cpu1;
    std::vector<uint8_t> cpu2;
    std::vector<uint8_t> cpu3;

    const std::string& errorText() const { return mError; }

    // The interpreter itself, for diagnostics and tests that look at the engine's modules directly.
    lua_State* interpreter() { return mState; }
    int stackDepth() const;

private:
    bool fail(std::string message);
    bool notReady();
    bool initialisationFailed();
    // Calls the function below `arguments` pushed arguments within the budget; on failure the error text
    // is `prefix` + the Lua message (or the budget's reason when a script swallowed the exhausted budget).
    bool protectedCall(int arguments, int results, const std::string& prefix);
    // Pushes the module `name` through require; false with "require <name>: <reason>".
    bool requireModule(const char* name);
    // Calls `visit` with the stack index of each table entry of the device's peripheral list, in order.
    bool forEachPeripheral(const std::function<void(int entry)>& visit);
    // Leaves the profile's value on the stack; false with "config: <reason>".
    bool runProfile(const std::string& input, bool isFile);
    void extractYields();
    void extractNotesAndGuards();
    bool loadRawImage(const std::string& rawPath, const std::string& configPath, bool fromFile);

    lua_State* mState;
    LuaBudget mBudget;
    int mModuleRef;
    bool mFailed = false;
    std::string mError;
    std::string mInitError;
};
