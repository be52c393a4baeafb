#pragma once

#include "TargetConfTestSupport.h"

#include "image/XmlParse.h"
#include "torvex/targets/RazBuilderChipConfig.h"
#include "torvex/targets/RazBuilderLoadConfig.h"
#include "torvex/targets/XmlTargetConfigReader.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <list>
#include <memory>
#include <string>

namespace xmlconf {

using namespace targetconf;

inline fs::path fixtureDir()
{
    return fs::path(TVX_TEST_DATA_DIR) / "targets" / "xml";
}

// Runs the scope in another working directory; the old one comes back after.
class ScopedWorkingDir
{
public:
    explicit ScopedWorkingDir(const fs::path& directory) : mOld(fs::current_path()) { fs::current_path(directory); }
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
    ~ScopedWorkingDir()
    {
        boost::system::error_code ignored;
        fs::current_path(mOld, ignored);
    }

private:
    fs::path mOld;
};

// What `action` writes to standard error.
template <typename Action>
std::string stderrOf(Action&& action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// A load configuration document with the given list contents.
inline std::string targetsXml(const std::string& chips, const std::string& configs = "",
    const std::string& loadMethods = "")
{
    return "<targets><chips>" + chips + "</chips><configs>" + configs + "</configs><loadmethods>" + loadMethods
           + "</loadmethods></targets>";
}

inline std::string configXml(const std::string& name, const std::string& body, const std::string& element = "config")
{
    return "<" + element + "><name>" + name + "</name>" + body + "</" + element + ">";
}

// A load configuration entry parsed from the text of its element, as the reader hands it over.
struct ParsedEntry
{
    std::shared_ptr<RazBuilderLoadConfig> entry;
    bool parsed = false;
    std::string errors;
};

inline ParsedEntry parseEntry(const std::string& elementXml, const std::string& name = "E")
{
    ParsedEntry result;
    result.entry = std::make_shared<RazBuilderLoadConfig>(name);
    XmlDocument document(elementXml);
    result.errors = stderrOf([&] { result.parsed = result.entry->parse(document.document().first_node(), "x.xml"); });
    return result;
}

// A reader over `directories` that has read its definitions.
inline std::unique_ptr<XmlTargetConfigReader> loadedXmlReader(std::list<fs::path> directories)
{
    auto reader = std::make_unique<XmlTargetConfigReader>(std::move(directories));
    EXPECT_TRUE(reader->loadXmlDefinitions());
    return reader;
}

} // namespace xmlconf
