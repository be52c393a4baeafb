#pragma once

#include "hex/RazFileLock.h"

#include <boost/filesystem/path.hpp>

#include <string>

// Finds the file a package write replaces: symbolic links are followed by hand (the rename would
// otherwise replace the link), under the rule the kernel applies to its own lookups in shared
// directories: in a sticky, world-writable directory a link is followed only when it belongs to the
// caller or to the directory's owner. The file found must be a regular file or not exist yet.
// Ok with `target` set; OpenFailed with the system's text when a lookup fails; Refused otherwise.
LockedFileStatus resolveReplaceTarget(const boost::filesystem::path& path, boost::filesystem::path& target,
    std::string& error);
