#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

// What an RAZ package says of its configuration, as the target catalogue registers it: the package's
// target name, its configuration (JSON text with "chip_id", "global", "editor" and "loaders"), the key and
// the definition of its chip, and its banner.
struct RazPackageDescription
{
    std::string targetName;
    std::string configuration;
    std::string chipId;
    std::string chipText;
    std::string banner;
};

// Reads the package at `path` and describes it; false with the reason in `error`. The package code
// (RazBuilder, src/core) defines it: the catalogue reads packages only through it.
bool readRazPackageDescription(const boost::filesystem::path& path, const std::string& passphrase,
                               RazPackageDescription& description, std::string& error);
