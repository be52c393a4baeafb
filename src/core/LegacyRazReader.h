#pragma once

#include "image/ProgData.h"

#include <boost/filesystem/path.hpp>

#include <string>

// Reader of packages whose payload is the older XML document. This build reads none of them yet: load
// refuses every payload, so such packages fail cleanly instead of being misread.
class LegacyRazReader
{
public:
    LegacyRazReader();

    // `programDirectory` is where the target library of the running program lies.
    bool load(const std::string& payload, const boost::filesystem::path& programDirectory);

    ProgData mImage;
    std::string mLastError;
};
