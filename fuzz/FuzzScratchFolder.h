#pragma once

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <string>

#include <unistd.h>

// A harness's own folder below the temporary directory, named by its tag and the process, removed with the
// object. Harnesses keep one in a function-local static, made on their first input.
struct FuzzScratchFolder
{
    explicit FuzzScratchFolder(const std::string& tag)
        : path(boost::filesystem::temp_directory_path() / ("tvx-fuzz-" + tag + "-" + std::to_string(::getpid())))
    {
        boost::filesystem::create_directories(path);
    }
    ~FuzzScratchFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    FuzzScratchFolder(const FuzzScratchFolder&) = delete;
    FuzzScratchFolder& operator=(const FuzzScratchFolder&) = delete;
    boost::filesystem::path path;
};
