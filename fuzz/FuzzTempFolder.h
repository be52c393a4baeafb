#pragma once

#include <boost/filesystem/operations.hpp>

#include <string>
#include <unistd.h>

// A folder of this process's own below the temporary directory, removed when the object goes (a harness
// keeps one for the life of the process).
struct FuzzTempFolder
{
    explicit FuzzTempFolder(const std::string& prefix)
        : path(boost::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid())))
    {
        boost::filesystem::create_directories(path / "sections");
    }
    ~FuzzTempFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    FuzzTempFolder(const FuzzTempFolder&) = delete;
    FuzzTempFolder& operator=(const FuzzTempFolder&) = delete;

    boost::filesystem::path path;
};
