#pragma once

#include <ostream>
#include <string>

class Torvex;

namespace cli {

using GetInstanceFunction = Torvex* (*)();

// Opens libKxTorvexImpl.so from the directory of the running executable (its real path) and resolves
// "getInstance". The library stays loaded for the life of the process. On failure the dynamic loader's
// text goes to `out`, `unableToLoad` with the library's full path for %1% and a line end to `err`, and the
// result is null.
GetInstanceFunction loadEngineLibrary(std::ostream& out, std::ostream& err,
    const std::string& unableToLoad = "Unable to load: %1%.");

} // namespace cli
