#pragma once

#include <functional>
#include <ostream>
#include <string>

class Torvex;

namespace host {

using GetInstanceFunction = Torvex* (*)();

// Opens libKxTorvexImpl.so from the directory of the running executable (its real path) and resolves
// "getInstance". The library stays loaded for the life of the process. On failure the dynamic loader's
// text goes to `out`, `unableToLoad` with the library's full path for %1% and a line end to `err`, and the
// result is null.
GetInstanceFunction loadEngineLibrary(std::ostream& out, std::ostream& err,
    const std::string& unableToLoad = "Unable to load: %1%.");

// Enables the engine in tool mode (16) without feedback and activates the flasher action set. False when a
// step fails, with "Unable to enable Torvex." or "Unable to activate Flasher." in `failure`.
bool enableFlasher(Torvex& engine, std::string& failure);

// The engine as the servers start it: loaded by loadEngineLibrary (the loader's lines to `out`, "Unable to
// load: <path>"), its object taken, `loaded` run on it, then enabled by enableFlasher. Null when a step
// fails, with "Unable to load: <path>" or enableFlasher's text in `failure`.
Torvex* startToolEngine(std::ostream& out, std::string& failure, const std::function<void(Torvex&)>& loaded = {});

} // namespace host
