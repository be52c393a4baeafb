#pragma once

#include "image/LogFile.h"

#include <boost/filesystem/path.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class RazBuilderChipConfig;
class RazBuilderLoadConfig;

// Reads the XML load configuration files (".xml") of a list of search directories into catalogues of
// chips, configurations and load methods, and turns each chip and each target variant into a Lua script
// for the target configuration module. The first definition of a name wins, so the directories are given
// in order of precedence (the user's own directory first).
class XmlTargetConfigReader
{
public:
    using ChipCatalogue = std::map<std::string, std::shared_ptr<RazBuilderChipConfig>>;
    using LoadConfigCatalogue = std::map<std::string, std::shared_ptr<RazBuilderLoadConfig>>;

    explicit XmlTargetConfigReader(std::list<boost::filesystem::path> directories);
    XmlTargetConfigReader(const XmlTargetConfigReader&) = delete;
    XmlTargetConfigReader& operator=(const XmlTargetConfigReader&) = delete;
    virtual ~XmlTargetConfigReader();

    // Reads every ".xml" file (any case) directly inside each existing search directory; mLastError keeps
    // the message of the last file that failed. False, with the reason in mLastError, only when a search
    // directory cannot be listed (a path through a file, a symlink loop, no read rights).
    bool loadXmlDefinitions();

    // Reads one file into the catalogues; false (reason in mLastError) when it has no `targets` element
    // or does not parse.
    bool parseXml(const boost::filesystem::path& file);

    // Appends every chip name in ascending order; the list is not emptied first.
    void getChipNames(std::list<std::string>& names);

    // Empties `targets`, then maps each target name to its variants (configuration names split at the
    // first underscore). Hidden configurations are left out unless includeHidden.
    void getTargetNames(std::map<std::string, std::list<std::string>>& targets, bool includeHidden);

    // The Lua script registering the chip / the target variant "target_variant"; false leaves `script`
    // untouched and says why in mLastError.
    bool getChipDefScript(const std::string& chipName, std::string& script);
    bool getTargetDefScript(const std::string& target, const std::string& variant, std::string& script);

    // The text without one pair of enclosing double quotes; any other text unchanged.
    static std::string removeQuotes(const std::string& text);

    const ChipCatalogue& chips() const { return mChips; }
    const LoadConfigCatalogue& configs() const { return mConfigs; }
    const LoadConfigCatalogue& loadMethods() const { return mLoadMethods; }

private:
    // Appends the ".xml" files of one search directory; a directory that does not exist has none.
    bool listXmlFiles(const boost::filesystem::path& directory, std::vector<boost::filesystem::path>& files);

    std::list<boost::filesystem::path> mDirectories;
    LogFile mLog;

public:
    std::string mLastError;

private:
    ChipCatalogue mChips;
    LoadConfigCatalogue mConfigs;
    LoadConfigCatalogue mLoadMethods;
};
