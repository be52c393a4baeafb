#pragma once

#include <boost/filesystem/operations.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// A temporary directory of the test's own, made the process's TMPDIR while the object lives, so that the
// files the plug-in puts in "the temporary directory" can be listed and none is left behind.
class TiEmuTempDirectory
{
public:
    TiEmuTempDirectory()
        : mPath(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ti-emu-tmp-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(mPath);
        if (const char* old = std::getenv("TMPDIR"))
            mOldValue = old;
        setenv("TMPDIR", mPath.c_str(), 1);
    }
    ~TiEmuTempDirectory()
    {
        if (mOldValue)
            setenv("TMPDIR", mOldValue->c_str(), 1);
        else
            unsetenv("TMPDIR");
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    TiEmuTempDirectory(const TiEmuTempDirectory&) = delete;
    TiEmuTempDirectory& operator=(const TiEmuTempDirectory&) = delete;

    const boost::filesystem::path& path() const { return mPath; }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(mPath))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    boost::filesystem::path mPath;
    std::optional<std::string> mOldValue;
};

// The text of a fixture file of tests/data/kxemu/boards.
std::string boardFixture(const std::string& name);
// A whole file's text; empty when it cannot be read.
std::string fileText(const boost::filesystem::path& path);
// The permission bits of a file (not through a link).
unsigned fileMode(const boost::filesystem::path& path);
