// Listing the configurations of the selected file and resolving a configuration name to its records.
#include "torvex/targets/TorvexConfigurator.h"

#include "image/JsonParse.h"

#include <boost/format.hpp>

#include <algorithm>

namespace {

// The "com_if" text of a template's global settings; false when it has none that is a string.
bool comInterfaceOf(const std::string& global, std::string& comInterface)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, global))
        return false;
    const auto member = document.FindMember("com_if");
    if (member == document.MemberEnd() || !member->value.IsString())
        return false;
    comInterface.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

// Exact, case-sensitive match. An empty list matches nothing here, so callers that take it to mean
// every interface must test for that themselves.
bool isListed(const std::list<std::string>& interfaces, const std::string& comInterface)
{
    return std::find(interfaces.begin(), interfaces.end(), comInterface) != interfaces.end();
}

} // namespace

// Lists names in sorted order, as they come from the map of the selected file's entries; a file
// key without an entry gives an empty list, not an error.
void TorvexConfigurator::getConfigNames(
    const std::list<std::string>& interfaces, std::vector<std::string>& names, bool includeHidden)
{
    names.clear();
    // While a package is selected its own configuration is all there is, so nothing is hidden.
    const bool hide = !includeHidden && !mPackageSelected;
    const auto entry = mFileEntries.find(mCurrentFileKey);
    if (entry == mFileEntries.end())
        return;
    for (const auto& [name, key] : entry->second)
    {
        if (hide && mHiddenConfigNames.count(name))
            continue;
        // Without a filter a name is listed even if its settings have no "com_if"; with one, such
        // a configuration is left out.
        if (interfaces.empty())
        {
            names.push_back(name);
            continue;
        }
        // Templates are stored by key, not by name. The two differ for a package, whose key has
        // the file key appended, so a lookup by name would miss it.
        const auto configTemplate = mTemplates.find(key);
        std::string comInterface;
        if (configTemplate != mTemplates.end() && comInterfaceOf(configTemplate->second->mGlobal, comInterface)
            && isListed(interfaces, comInterface))
            names.push_back(name);
    }
}

void TorvexConfigurator::getConfigNames(std::vector<std::string>& names, bool includeHidden)
{
    getConfigNames({}, names, includeHidden);
}

// Goes through the imported names instead of the selected file's entries, and can use the name as
// template key because the two are equal for imported definitions. A configuration without a
// string "com_if" is left out even when `interfaces` is empty, as there is no value to report.
void TorvexConfigurator::getConfigComInterfaces(
    const std::list<std::string>& interfaces, std::map<std::string, std::string>& comInterfaces, bool includeHidden)
{
    comInterfaces.clear();
    for (const auto& name : mConfigNames)
    {
        if (!includeHidden && mHiddenConfigNames.count(name))
            continue;
        const auto configTemplate = mTemplates.find(name);
        std::string comInterface;
        if (configTemplate == mTemplates.end() || !comInterfaceOf(configTemplate->second->mGlobal, comInterface))
            continue;
        if (interfaces.empty() || isListed(interfaces, comInterface))
            comInterfaces[name] = comInterface;
    }
}

// Follows the chain from the selected file's entry to the configuration key, its template, the
// kernel and the chip, and fails at the first missing link. Success means that mTemplates,
// mKernelDefs and mChips hold the returned keys, which is what lets callers use at() on them. The
// outputs are filled on the way, so after a failure they may be partly set and must not be used.
bool TorvexConfigurator::getReferences(const std::string& name, std::string& key, std::string& kernel, std::string& chip)
{
    const auto entry = mFileEntries.find(mCurrentFileKey);
    if (entry == mFileEntries.end())
        return fail((boost::format("File entry \"%1%\" not found.") % mCurrentFileKey).str());
    const auto configKey = entry->second.find(name);
    if (configKey == entry->second.end())
        return fail((boost::format("Config \"%1%\" not registered with \"%2%\".") % name % mCurrentFileKey).str());
    key = configKey->second;
    const auto configTemplate = mTemplates.find(key);
    if (configTemplate == mTemplates.end())
        return fail((boost::format("Config \"%1%\" not found.") % key).str());
    kernel = configTemplate->second->mKernel;
    const auto kernelDef = mKernelDefs.find(kernel);
    if (kernelDef == mKernelDefs.end())
        return fail((boost::format("Kernel \"%1%\" not found.") % kernel).str());
    chip = kernelDef->second->mChip;
    if (!mChips.count(chip))
        return fail((boost::format("Chip \"%1%\" not found.") % chip).str());
    return true;
}
