#pragma once

#include "security/seccfg_gen/LuaSeccfgGen.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include <cstdint>
#include <string>
#include <vector>

// A flat profile on the default device that passes every check: LINK2 (64 kB of flash code) first, then
// LINK1, no stacks, modules or sandboxes, 16 kB FlashLoad. Each part is spliced in as Lua text.
struct ProfileParts
{
    std::string root;    // further root fields, each followed by a comma
    std::string link2;   // further LINK2 fields, each preceded by a comma
    std::string link1;   // further LINK1 fields, each preceded by a comma
    std::string links;   // further system link entries, each preceded by a comma
    std::string modules; // module entries
    std::string stacks;  // system stack entries
    std::string sandboxes;
};
std::string flatProfile(const ProfileParts& parts = {});

// An initialised generator with the embedded engine.
class GeneratorTest
{
protected:
    GeneratorTest();
    TiC29SeccfgGenerator generator;
};

// Runs `code` in the engine's interpreter with `init` and a `base()` function returning a fresh table of
// flatProfile() in scope. The chunk returns one string; a Lua error comes back as "error: <message>".
std::string runInEngine(TiC29SeccfgGenerator& generator, const std::string& code);

// `message` with the module-position prefix of a Lua error raised in `init` removed:
// "generate: [string "init"]:123: x" -> "generate: x". The reflash guard's lockout refusal, whose path
// reasons depend on the whole image, is cut to its first sentence (kChecksPassed); its full text has tests
// of its own.
std::string withoutPosition(const std::string& message);

// The outcome of a mode-3 profile that passes every check of the engine: the minimal profiles grant LINK1
// no kernel footprint, so the reflash guard refuses them as a lockout.
inline const std::string kChecksPassed = "This profile leaves no way to reprogram the device.";

// python3's zlib.crc32 over each block's CRC regions in turn, each run continuing from the previous result:
// the chained SECCFG CRC of a build.
std::vector<uint32_t> zlibChain(const std::vector<std::vector<uint8_t>>& images);
