/*
 * Loads a TorvexConfigurator from the fixture targets under a controlled home directory and gives
 * tests short ways to query it. loadedCatalogue produces the catalogue, names lists what it
 * offers, and contains searches such a list, while anyRecordContains looks through the captured
 * log instead. The functions are inline so that several test sources can include the header
 * without duplicate definitions.
 */
#pragma once

#include "CapturedLog.h"
#include "TargetConfTestSupport.h"
#include "image/JsonParse.h"
#include "torvex/targets/TorvexConfigurator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace catalogue {

namespace fs = boost::filesystem;
using targetconf::expectSameJson;
using targetconf::parsed;
using targetconf::ScopedEnv;
using targetconf::TempDir;

inline fs::path fixtures()
{
    return fs::path(TVX_TEST_DATA_DIR) / "targets" / "catalogue";
}

inline fs::path targetsDir()
{
    return fixtures() / "targets";
}

// The four variables the home directory is found from, set for the scope (nullopt: unset).
class HomeEnvironment
{
public:
    // Called with home alone, this leaves the other three variables unset, so values from the
    // developer's machine cannot influence the result.
    explicit HomeEnvironment(const std::optional<std::string>& home, const std::optional<std::string>& profile = std::nullopt,
        const std::optional<std::string>& drive = std::nullopt, const std::optional<std::string>& path = std::nullopt)
        : mHome("HOME", home), mProfile("USERPROFILE", profile), mDrive("HOMEDRIVE", drive), mPath("HOMEPATH", path)
    {
    }

private:
    ScopedEnv mHome;
    ScopedEnv mProfile;
    ScopedEnv mDrive;
    ScopedEnv mPath;
};

// A catalogue loaded from the fixture targets with the fixture home directory.
inline std::unique_ptr<TorvexConfigurator> loadedCatalogue()
{
    // This lasts only until the function returns, so whatever a test does later with the catalogue
    // runs without the fixture home directory.
    HomeEnvironment environment((fixtures() / "home").string());
    auto catalogue = std::make_unique<TorvexConfigurator>();
    // An ASSERT macro cannot be used in a function that returns a value, so a failed load is
    // reported and the caller still receives the catalogue.
    EXPECT_TRUE(catalogue->loadTargetDefinitions(targetsDir())) << catalogue->mLastError;
    return catalogue;
}

inline std::vector<std::string> names(TorvexConfigurator& catalogue, const std::list<std::string>& interfaces = {},
    bool includeHidden = false)
{
    std::vector<std::string> listed;
    catalogue.getConfigNames(interfaces, listed, includeHidden);
    return listed;
}

inline bool contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

inline bool anyRecordContains(const std::string& text)
{
    const auto records = capturedLogRecords();
    return std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

} // namespace catalogue
