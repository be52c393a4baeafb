#include "core/LegacyRazReader.h"

LegacyRazReader::LegacyRazReader() : mImage(true, 1) {}

bool LegacyRazReader::load(const std::string&, const boost::filesystem::path&)
{
    mLastError = "Legacy XML packages are not supported in this build.";
    return false;
}
