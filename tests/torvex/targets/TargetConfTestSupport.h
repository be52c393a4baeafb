#pragma once

#include "image/JsonParse.h"
#include "torvex/targets/TargetConfReader.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace targetconf {

namespace fs = boost::filesystem;

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir
{
public:
    TempDir() : mPath(fs::temp_directory_path() / fs::unique_path("tvx-conf-%%%%-%%%%-%%%%")) { fs::create_directories(mPath); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        boost::system::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    const fs::path& path() const { return mPath; }

    fs::path write(const std::string& name, const std::string& text) const
    {
        const fs::path file = mPath / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file.string(), std::ios::binary) << text;
        return file;
    }

private:
    fs::path mPath;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope; the old state comes back after.
class ScopedEnv
{
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : mName(std::move(name))
    {
        if (const char* old = std::getenv(mName.c_str()))
            mOld = old;
        apply(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { apply(mOld); }

private:
    void apply(const std::optional<std::string>& value)
    {
        if (value)
            setenv(mName.c_str(), value->c_str(), 1);
        else
            unsetenv(mName.c_str());
    }

    std::string mName;
    std::optional<std::string> mOld;
};

inline fs::path binDir()
{
    return TVX_BIN_DIR;
}

inline std::unique_ptr<TargetConfReader> loadedReader(std::vector<fs::path> directories = {})
{
    auto reader = std::make_unique<TargetConfReader>(std::move(directories), binDir());
    EXPECT_TRUE(reader->loadDefinitions()) << reader->getLastError();
    return reader;
}

inline rapidjson::Document parsed(const std::string& json)
{
    rapidjson::Document document;
    EXPECT_TRUE(parseJson(document, json)) << json;
    return document;
}

// JSON member order is the encoder's choice, so texts compare as documents.
inline void expectSameJson(const std::string& actual, const std::string& expected)
{
    EXPECT_TRUE(parsed(actual) == parsed(expected)) << "actual:   " << actual << "\nexpected: " << expected;
}

// A configuration script whose registerChips body is `body` (db and the usual locals in scope).
inline std::string chipsScript(const std::string& body)
{
    return "local RAZ = {}\nfunction RAZ.registerChips(db)\n" + body + "\nend\nreturn RAZ\n";
}

inline std::string targetsScript(const std::string& body)
{
    return "local RAZ = {}\nfunction RAZ.registerTargets(db)\n" + body + "\nend\nreturn RAZ\n";
}

// Lua lines that define a chip `name` which the chip definition accepts (byte addressed unless width 2).
inline std::string validChipLines(const std::string& name, int dataWidth = 1)
{
    return "local chip = db:newChip()\n"
           "chip:setArchitecture('c28x', " + std::to_string(dataWidth) + ", true)\n"
           "db:addChip('" + name + "', chip)\n";
}

// Lua lines that add target `name` for chip `chip` with one top-level loader and a global table.
inline std::string validTargetLines(const std::string& name, const std::string& chip)
{
    return "local target = db:newTarget('" + chip + "')\n"
           "target:addGlobalData('baud', 115200)\n"
           "target:addTopLevelLoader(db:newLoader('xbl', 1))\n"
           "db:addTarget('" + name + "', target)\n";
}

inline std::string chipJson(TargetConfReader& reader, const std::string& name)
{
    std::string json;
    EXPECT_TRUE(reader.getChipDef(name, json)) << reader.getLastError();
    return json;
}

inline std::string targetJson(TargetConfReader& reader, const std::string& name)
{
    std::string json;
    EXPECT_TRUE(reader.getTargetDef(name, json)) << reader.getLastError();
    return json;
}

} // namespace targetconf
