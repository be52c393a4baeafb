// The active configuration: activation, its data, and the target document that describes it.
#include "torvex/targets/TorvexConfigurator.h"

#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"

#include <boost/format.hpp>

// Makes `name`, looked up among the selected file's configurations, the active one. A record is
// built once per configuration key; every failure returns before mActiveConfig changes, so the
// configuration that was active stays so.
bool TorvexConfigurator::activate(const std::string& name)
{
    std::string key, kernel, chip;
    if (!getReferences(name, key, kernel, chip))
        return false;
    // An existing record is reused, so settings stored by updateConfigData survive switching to
    // another configuration and back; building it again would reset them to the template's.
    if (mConfigs.count(key))
    {
        mActiveConfig = name;
        return true;
    }
    auto record = std::make_shared<TorvexConfiguratorConfig>();
    record->mKernel = mTemplates.at(key)->mKernel;
    if (!createForm(name, record->mForm, record->mData))
        return false;
    // Stored only after createForm has succeeded, so a failed first activation leaves no record
    // behind and the next attempt starts afresh.
    mConfigs[key] = record;
    mActiveConfig = name;
    return true;
}

// The active configuration's references; fails when nothing is active, the name no longer resolves, or a
// re-read package dropped the activated record.
bool TorvexConfigurator::resolveActive(std::string& key, std::string& kernel, std::string& chip)
{
    if (mActiveConfig.empty())
        return fail("No configuration activated.");
    // The name is resolved against the file selected now, not the one selected at activation, so
    // after a change of file it may lead to another key or to none.
    if (!getReferences(mActiveConfig, key, kernel, chip))
        return false;
    if (!mConfigs.count(key))
        return fail((boost::format("Config \"%1%\" not activated.") % mActiveConfig).str());
    return true;
}

// The pointer refers to the record that mConfigs holds, so use it at once and do not keep it
// across calls that may replace the record.
TorvexConfiguratorConfig* TorvexConfigurator::activeRecord()
{
    std::string key, kernel, chip;
    if (!resolveActive(key, kernel, chip))
        return nullptr;
    return mConfigs.at(key).get();
}

bool TorvexConfigurator::getConfigData(std::string& data)
{
    data.clear();
    const auto* record = activeRecord();
    if (!record)
        return false;
    data = record->mData;
    return true;
}

// Replaces the whole settings text without parsing or merging it. A text that is not JSON shows up
// later: getTargetConfig then writes null for "global".
bool TorvexConfigurator::updateConfigData(const std::string& data)
{
    auto* record = activeRecord();
    if (!record)
        return false;
    record->mData = data;
    return true;
}

// Reads the record's current settings, not the template's, so a "com_if" changed through
// updateConfigData counts from then on.
bool TorvexConfigurator::getComInterface(std::string& comInterface)
{
    comInterface.clear();
    std::string data;
    if (!getConfigData(data))
        return false;
    rapidjson::Document document;
    if (parseJsonObject(document, data))
    {
        const auto member = document.FindMember("com_if");
        if (member != document.MemberEnd() && member->value.IsString())
        {
            comInterface.assign(member->value.GetString(), member->value.GetStringLength());
            return true;
        }
    }
    return fail("No communication interface configured.");
}

namespace {

// `text` parsed into a value of `allocator`'s document; null when it is not JSON.
rapidjson::Value parsedValue(const std::string& text, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Document parsed;
    if (!parseJson(parsed, text))
        return rapidjson::Value();
    // A deep copy into the target document's allocator, because `parsed` and its memory are gone
    // on return.
    return rapidjson::Value(parsed, allocator);
}

// The member "loader" of a loader text; null when the text is no object or lacks it.
rapidjson::Value loaderValue(const std::string& text, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Document parsed;
    if (!parseJsonObject(parsed, text))
        return rapidjson::Value();
    const auto member = parsed.FindMember("loader");
    if (member == parsed.MemberEnd())
        return rapidjson::Value();
    return rapidjson::Value(member->value, allocator);
}

} // namespace

bool TorvexConfigurator::getTargetConfig(std::string& target, std::string& chipDefinition, std::string& banner)
{
    target.clear();
    chipDefinition.clear();
    banner.clear();
    std::string key, kernel, chip;
    if (!resolveActive(key, kernel, chip))
        return false;
    const auto& record = *mConfigs.at(key);

    const auto storedBanner = mBanners.find(key);
    if (storedBanner != mBanners.end())
        banner = storedBanner->second;
    // The at() calls here and below cannot throw: resolveActive has just found the record, the
    // kernel and the chip.
    chipDefinition = mChips.at(chip)->getDefinition();

    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    document.SetObject();
    document.AddMember("global", parsedValue(record.mData, allocator), allocator);
    document.AddMember("editor", parsedValue(record.mForm, allocator), allocator);
    rapidjson::Value loaders(rapidjson::kArrayType);
    // Each loader is wrapped anew with only its "loader" member. A text without one gives
    // {"loader":null}, so the array keeps the length and order of mLoaders.
    for (const auto& loaderText : mKernelDefs.at(kernel)->mLoaders)
    {
        rapidjson::Value element(rapidjson::kObjectType);
        element.AddMember("loader", loaderValue(loaderText, allocator), allocator);
        loaders.PushBack(element, allocator);
    }
    document.AddMember("loaders", loaders, allocator);
    target = toCompactJson(document);
    return true;
}

// Works from a chip name alone, so it needs neither a selected file nor an active configuration.
bool TorvexConfigurator::getDomainAddressRange(const std::string& chipName, const std::string& cpu, uint32_t& start, uint32_t& length)
{
    const auto chip = mChips.find(chipName);
    if (chip == mChips.end())
        return fail((boost::format("No chip definition named %1%.") % chipName).str());
    if (chip->second->getCpuFlashAddressRange(cpu, start, length))
        return true;
    return fail(chip->second->getLastError());
}
