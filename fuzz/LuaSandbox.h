#pragma once
// A target configuration reader for untrusted Lua texts: bounded memory and instructions through the
// reader's limits, and a sandbox run before the text that records every attempt of a text to reach `os`,
// `io`, `load` (or its relatives) as an error carrying kSandboxMarker. The embedded module itself still
// compiles scripts with `load`, so calls from the module's own chunk pass.
#include "torvex/targets/TargetConfReader.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fuzzlua {

inline constexpr char kSandboxMarker[] = "sandbox: text reached ";

inline constexpr char kSandbox[] = R"lua(
local getinfo, fail, setmetatable, realLoad, realRequire = debug.getinfo, error, setmetatable, load, require
local function fromModule()
    local caller = getinfo(3, "S")
    return caller ~= nil and caller.source == "=TargetConfModule"
end
local function reached(name)
    fail("sandbox: text reached " .. name, 0)
end
local function guarded(name)
    return setmetatable({}, {
        __index = function(_, key)
            if name == "io" and key == "stdout" and fromModule() then return { write = function() end } end
            reached(name)
        end,
        __newindex = function() reached(name) end,
    })
end
os, io = guarded("os"), guarded("io")
package.loaded.os, package.loaded.io = os, io
load = function(...)
    if not fromModule() then reached("load") end
    return realLoad(...)
end
require = function(...)
    if not fromModule() then reached("require") end
    return realRequire(...)
end
loadstring = nil
dofile = function() reached("dofile") end
loadfile = function() reached("loadfile") end
package.loadlib = function() reached("package.loadlib") end
print = function() end
debug = nil
collectgarbage = function() return 0 end
return {}
)lua";

inline constexpr std::size_t kMaxMemoryBytes = 64u << 20;
inline constexpr std::size_t kMaxInstructions = 2000000;

// A reader with the module loaded, its limits set and the sandbox in place.
inline std::unique_ptr<TargetConfReader> sandboxedReader()
{
    auto reader = std::make_unique<TargetConfReader>(std::vector<boost::filesystem::path>{}, "/nonexistent");
    if (!reader->loadDefinitions() || !reader->addDefinitions(kSandbox))
        abort(); // the module and the sandbox must always run
    reader->setInterpreterLimits(kMaxMemoryBytes, kMaxInstructions);
    return reader;
}

// Runs `script`; aborts when it reached past the sandbox.
inline bool runSandboxed(TargetConfReader& reader, const std::string& script)
{
    const bool ran = reader.addDefinitions(script);
    if (!ran && std::getenv("TVX_FUZZ_VERBOSE") != nullptr)
        fprintf(stderr, "script failed: %s\n", reader.getLastError().c_str());
    if (!ran && reader.getLastError().find(kSandboxMarker) != std::string::npos)
    {
        fprintf(stderr, "%s\n", reader.getLastError().c_str());
        abort();
    }
    return ran;
}

} // namespace fuzzlua
