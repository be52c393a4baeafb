// The reflash guard: a generated profile that leaves no way to reprogram the device is refused unless the
// profile acknowledges the lockout.
#include "security/seccfg/SecurityExplanation.h"
#include "security/seccfg/TiC29SecurityConfig.h"
#include "security/seccfg_gen/LuaSeccfgGen.h"
#include "security/seccfg_gen/TiC29SeccfgGenerator.h"

#include <string>

namespace
{

// Ends both the short refusal and the full error message.
const char* const kLockoutAdvice =
    "The flash kernel that applies this configuration has to keep running under it, and writing the other seccfg "
    "slot needs a working kernel too, so this cannot be undone on the device. Grant the kernel's link its footprint "
    "(the `flasher` preset emits it), or set `allow_no_reflash = true` in the profile to say the lockout is "
    "intended.";

} // namespace

// Runs after a successful generation, on the guards and the CPU1 image the engine then holds.
// False means refused or undecided, with the reason in mLastError. At ssu_mode 1, for example, it
// returns true before anything is decoded.
bool TiC29SeccfgGenerator::checkReflashGuard()
{
    const ReflashGuards& guards = mEngine->guards;
    // Profiles that opt out, acknowledge a lockout, leave the access ranges unenforced or carry their own
    // boot loader pass without a verdict.
    if (!guards.recovery_safe || guards.allow_no_reflash || (guards.ssu_mode != 2 && guards.ssu_mode != 3) ||
        guards.perspective || guards.custom_bootloader)
        return true;

    TiC29SecurityConfig config;
    if (!config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, mEngine->cpu1))
    {
        mLastError = "The generated CPU1 image could not be decoded for the reflash check: " + config.lastError;
        return false;
    }
    SecurityFlasherFootprint footprint;
    // The empty name asks for the default kernel, here without the debug console.
    if (!mEngine->flasherFootprint("", false, footprint))
    {
        mLastError = "The flash kernel footprint could not be read for the reflash check: " + mEngine->errorText();
        return false;
    }
    config.flasherFootprint = footprint;
    config.hsFsDevice = guards.route == "hs-fs";
    const SecurityExplanation explanation = config.explainSecurityConfig();

    // An undecided path fails the check before the all-blocked test, in review-only mode as well.
    // With one path blocked and another unknown, the result is false and the error carries the
    // unknown path's reason.
    for (const SecurityReflashPath& path : explanation.reflash_paths)
        if (path.verdict == VERDICT_UNKNOWN)
        {
            mLastError = "The reflash check could not rule on the " + path.transport + " path: " + path.reason;
            return false;
        }
    if (!reflashPathsAllBlocked(explanation))
        return true;

    const std::string summary = "This profile leaves no way to reprogram the device. It runs at SSU Mode " +
                                std::to_string(guards.ssu_mode) +
                                ", where the access protection ranges are enforced, and every reflash path is "
                                "blocked";
    // Set before the review-only exit: in that mode the call succeeds, and getRefusal() is the
    // only sign that the profile would otherwise be refused.
    mRefusal = summary + ". " + kLockoutAdvice;
    if (mReviewOnly)
        return true;
    std::string message = summary + ":";
    // The full error adds one line per path with its reason, then the way back and the advice.
    for (const SecurityReflashPath& path : explanation.reflash_paths)
        message += "\n  " + path.transport + ": " + path.reason;
    message += "\n  " + explanation.way_back + "\n" + kLockoutAdvice;
    mLastError = message;
    return false;
}
