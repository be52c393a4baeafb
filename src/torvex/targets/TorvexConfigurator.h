#pragma once

#include "torvex/targets/RazPackageDescription.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ChipDef;
class TargetConfReader;
class XmlTargetConfigReader;

// How a configuration is programmed: its loader texts (JSON, as a rule {"loader": {...}}) and its chip.
class TorvexConfiguratorKernelDef
{
public:
    std::list<std::string> mLoaders;
    std::string mChip;
};

// What a configuration starts from: its kernel key and its global settings and own form (JSON texts).
class TorvexConfiguratorConfigTemplate
{
public:
    std::string mKernel;
    std::string mGlobal;
    std::string mEditor;
};

// A configuration activated at least once: its current settings and its form document.
class TorvexConfiguratorConfig
{
public:
    std::string mKernel;
    std::string mData;
    std::string mForm;
};

// The target catalogue: reads the Lua and XML target definitions, lists the configurations that suit the
// selected image file and an interface, activates one and describes it as JSON texts. One thread at a time.
//
// Names: a configuration is listed and selected by its configuration name; its records are stored under
// its configuration key (the same for definitions, "<target><FILEKEY>" for an RAZ package); a file key is
// the upper-case MD5 of an image path's text.
class TorvexConfigurator
{
public:
    TorvexConfigurator();
    TorvexConfigurator(const TorvexConfigurator&) = delete;
    TorvexConfigurator& operator=(const TorvexConfigurator&) = delete;
    virtual ~TorvexConfigurator();

    // --- Loading ---------------------------------------------------------------------------------------
    // Reads every definition of ~/tvx (when it exists) and `targetsDirectory`. File-system errors (the
    // program's own location) are thrown.
    bool loadTargetDefinitions(const boost::filesystem::path& targetsDirectory);
    void importConfigurationsFromLua();
    bool defineTargets(const std::string& functionName, const std::map<std::string, std::string>& arguments);

    // --- Listing -----------------------------------------------------------------------------------------
    // The configurations of the selected file whose "com_if" is one of `interfaces` (all when empty).
    void getConfigNames(const std::list<std::string>& interfaces, std::vector<std::string>& names, bool includeHidden);
    void getConfigNames(std::vector<std::string>& names, bool includeHidden);
    // Every imported configuration's interface, whatever file is selected.
    void getConfigComInterfaces(const std::list<std::string>& interfaces, std::map<std::string, std::string>& comInterfaces,
        bool includeHidden);
    bool getReferences(const std::string& name, std::string& key, std::string& kernel, std::string& chip);

    // --- Active configuration ------------------------------------------------------------------------
    bool activate(const std::string& name);
    bool isActivated() const { return !mActiveConfig.empty(); }
    void disactivate() { mActiveConfig.clear(); }
    bool getConfigData(std::string& data);
    bool updateConfigData(const std::string& data);
    bool getComInterface(std::string& comInterface);
    bool getTargetConfig(std::string& target, std::string& chipDefinition, std::string& banner);
    bool getDomainAddressRange(const std::string& chipName, const std::string& cpu, uint32_t& start, uint32_t& length);

    // --- Forms -----------------------------------------------------------------------------------------
    bool createForm(std::string name, std::string& form, std::string& data);
    void getConfigForm(std::string& fields, std::string& layout, std::string& script, std::string& data);

    // --- Image and package selection -----------------------------------------------------------------
    // Selects a plain image file, or an RAZ package, which is read (readRazPackageDescription) unless it is
    // registered as it is now. File-system errors (a package whose time cannot be read) are thrown.
    bool setBinaryFile(const boost::filesystem::path& path, const std::string& passPhrase);
    // Selects an RAZ package that the caller has read and described already.
    bool setBinaryFile(const boost::filesystem::path& path, const RazPackageDescription& description);
    bool setRawFile(const boost::filesystem::path& path);
    // Registers the package's configuration under its file key, unless the package is registered as it is
    // now; a changed package replaces what it registered before. File-system errors are thrown.
    bool setRazFile(const boost::filesystem::path& path, const RazPackageDescription& description);
    // True after setBinaryFile opened an RAZ package.
    bool isPackageSelected() const { return mPackageSelected; }
    static std::string getFileNameHash(const boost::filesystem::path& path);

    std::string mLastError;

private:
    using Entry = std::map<std::string, std::string>;

    bool fail(std::string message);
    // Makes the package's file key the current one; true when the package is registered with `fileTime`,
    // its write time now.
    bool selectRegisteredPackage(const boost::filesystem::path& path, int64_t& fileTime);
    bool selectPackage(const boost::filesystem::path& path, const RazPackageDescription* description,
                       const std::string& passPhrase);
    bool loadDefinitionsFrom(const boost::filesystem::path& targetsDirectory);
    bool resolveActive(std::string& key, std::string& kernel, std::string& chip);
    TorvexConfiguratorConfig* activeRecord();
    void addXmlChips();
    void addXmlTargets(const std::map<std::string, std::list<std::string>>& targets);
    void runXmlScript(const std::string& name, const std::string& script);
    void importChips();
    void importTargets();

    std::shared_ptr<TargetConfReader> mLuaReader;
    std::shared_ptr<XmlTargetConfigReader> mXmlReader;
    std::list<std::string> mConfigNames;
    std::set<std::string> mHiddenConfigNames;
    std::string mCurrentFileKey;
    bool mPackageSelected = false;
    std::string mActiveConfig;
    std::map<std::string, std::shared_ptr<ChipDef>> mChips;
    std::map<std::string, std::shared_ptr<TorvexConfiguratorKernelDef>> mKernelDefs;
    std::map<std::string, std::shared_ptr<TorvexConfiguratorConfigTemplate>> mTemplates;
    std::map<std::string, std::shared_ptr<TorvexConfiguratorConfig>> mConfigs;
    std::map<std::string, std::string> mBanners;
    std::map<std::string, Entry> mFileEntries;
    std::map<std::string, int64_t> mFileTimes;
};
