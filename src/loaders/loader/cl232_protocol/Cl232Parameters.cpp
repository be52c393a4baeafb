#include "loaders/loader/cl232_protocol/Cl232Parameters.h"

#include "image/JsonParse.h"
#include "loaders/loader/LoaderSectorMask.h"
#include "loaders/loader/TargetAccessLoading.h"

#include <rapidjson/document.h>

#include <string_view>

namespace cl232 {

namespace {

bool refuse(std::string& message, const char* text)
{
    message = text;
    return false;
}

const rapidjson::Value* settingsMember(rapidjson::Document& document, const std::string& json, std::string& message)
{
    if (!parseJsonObject(document, json))
    {
        refuse(message, "JSON parse error.");
        return nullptr;
    }
    const auto found = document.FindMember("settings");
    if (found == document.MemberEnd() || !found->value.IsObject())
    {
        refuse(message, "Settings expected.");
        return nullptr;
    }
    return &found->value;
}

} // namespace

bool applyGlobal(const std::string& json, unsigned maxSectors, boost::shared_ptr<TargetAccess>& access,
                 std::uint32_t& sectorMask, std::string& message)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, json))
        return refuse(message, "JSON parse error.");
    const auto global = document.FindMember("global");
    if (global == document.MemberEnd() || !global->value.IsObject())
        return refuse(message, "Global expected.");
    const rapidjson::Value& members = global->value;

    const auto module = members.FindMember("target_access");
    if (module != members.MemberEnd())
    {
        if (!module->value.IsObject())
            return refuse(message, "Expecting object for target access.");
        if (!loadTargetAccess(toCompactJson(module->value), access))
            return refuse(message, "Unable to load the target access module.");
    }
    const auto sectors = members.FindMember("sector_mask");
    if (sectors != members.MemberEnd())
    {
        std::uint64_t mask = 0;
        if (!convertSectorMask(sectors->value, mask, message))
            return false;
        if (mask >> 32)
            return refuse(message, "Only up to 32 sectors supported.");
        if (maxSectors < 32 && mask >> maxSectors)
        {
            message = "Only up to " + std::to_string(maxSectors) + " sectors supported.";
            return false;
        }
        sectorMask = static_cast<std::uint32_t>(mask);
    }
    return true;
}

bool applySettings(const std::string& json, Settings& settings, std::string& message)
{
    rapidjson::Document document;
    const rapidjson::Value* values = settingsMember(document, json, message);
    if (!values)
        return false;

    const auto mode = values->FindMember("mode");
    if (mode != values->MemberEnd() && mode->value.IsString())
    {
        const std::string_view name(mode->value.GetString(), mode->value.GetStringLength());
        if (name == "sbl")
            settings.mode = ModeSbl;
        else if (name == "mbl")
            settings.mode = ModeMbl;
        else if (name == "bl")
            settings.mode = ModeBl;
        else
            return refuse(message, "Unknown mode.");
    }
    const auto node = values->FindMember("loadnode");
    if (node != values->MemberEnd() && node->value.IsInt())
        settings.targetAddress = static_cast<unsigned char>(static_cast<unsigned>(node->value.GetInt()) + 1u);
    const auto rates = values->FindMember("baudrate");
    if (rates != values->MemberEnd() && rates->value.IsArray())
    {
        for (const auto& rate : rates->value.GetArray())
        {
            if (!rate.IsInt())
                return refuse(message, "JSON parse error.");
            settings.baudRates.push_back(static_cast<std::uint32_t>(rate.GetInt()));
        }
    }
    return true;
}

bool checkSettings(const std::string& json, std::string& message)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, json))
        return refuse(message, "JSON parse error.");
    if (!document.HasMember("settings"))
        return refuse(message, "Settings expected.");
    return true;
}

} // namespace cl232
