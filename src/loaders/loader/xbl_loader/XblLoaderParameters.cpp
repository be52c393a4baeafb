#include "loaders/loader/xbl_loader/XblLoader.h"

#include "core/CompactJson.h"
#include "loaders/loader/LoaderSectorMask.h"
#include "loaders/loader/TargetAccessLoading.h"

#include <boost/format.hpp>

#include <cstdlib>

namespace {

const std::map<std::string, unsigned> kModes = {
    {"xbl", XblLoader::ModeXbl},
    {"sbl", XblLoader::ModeSbl},
    {"sbl-dcsm", XblLoader::ModeSblDcsm},
    {"mbl", XblLoader::ModeMbl},
};

// A decimal integer with an optional sign; only whether it is 0 or 1 matters, so its size is not limited.
bool parseRunMode(const std::string& text, bool& known, unsigned& value)
{
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size())
        return false;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    const std::size_t firstNonZero = text.find_first_not_of('0', i);
    if (firstNonZero == std::string::npos)
    {
        known = true;
        value = 0;
    }
    else
    {
        known = text.compare(firstNonZero, std::string::npos, "1") == 0 && text[0] != '-';
        value = 1;
    }
    return true;
}

} // namespace

bool XblLoader::refuse(const char* text)
{
    mMessage = text;
    return false;
}

bool XblLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
        return setGlobal(value);
    if (name == "chip")
        return setChip(value);
    if (name == "settings")
        return setSettings(value);
    if (name == "runmode")
        return setRunMode(value);
    return true;
}

bool XblLoader::setGlobal(const std::string& value)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, value))
        return refuse("JSON parse error.");
    const auto global = document.FindMember("global");
    if (global == document.MemberEnd() || !global->value.IsObject())
        return refuse("Global expected.");
    const rapidjson::Value& members = global->value;

    const auto access = members.FindMember("target_access");
    if (access != members.MemberEnd())
    {
        if (!access->value.IsObject())
            return refuse("Expecting object for target access.");
        if (!loadTargetAccess(toCompactJson(access->value), mTargetAccess))
            return refuse("Unable to load the target access module.");
    }
    const auto sectors = members.FindMember("sector_mask");
    if (sectors != members.MemberEnd() && !convertSectorMask(sectors->value, mSectorMask, mMessage))
        return false;
    const auto erasable = members.FindMember("image_erasable_sector_mask");
    if (erasable != members.MemberEnd() && !convertSectorMask(erasable->value, mImageErasableSectorMask, mMessage))
        return false;
    const auto otp = members.FindMember("image_otp_sector_mask");
    if (otp != members.MemberEnd())
    {
        std::uint64_t mask = 0;
        if (!convertSectorMask(otp->value, mask, mMessage))
            return false;
        if (mask > 0xFFFF)
            return refuse("Only up to 16 OTP sectors supported.");
        mImageOtpSectorMask = static_cast<std::uint16_t>(mask);
    }
    return true;
}

bool XblLoader::setChip(const std::string& value)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, value))
        return refuse("JSON parse error.");
    const auto chip = document.FindMember("chip");
    if (chip == document.MemberEnd())
        return refuse("No chip object.");
    if (!chip->value.IsObject())
        return refuse("JSON parse error.");
    if (!mChip.set("", toCompactJson(chip->value)))
    {
        mMessage = (boost::format("Unable to construct chip from JSON definition. %1%.") % mChip.getLastError()).str();
        return false;
    }
    return true;
}

bool XblLoader::setSettings(const std::string& value)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, value))
        return refuse("JSON parse error.");
    const auto found = document.FindMember("settings");
    if (found == document.MemberEnd() || !found->value.IsObject())
        return refuse("Settings expected.");
    const rapidjson::Value& settings = found->value;

    const auto mode = settings.FindMember("mode");
    if (mode != settings.MemberEnd() && mode->value.IsString())
    {
        const auto known = kModes.find(std::string(mode->value.GetString(), mode->value.GetStringLength()));
        if (known == kModes.end())
            return refuse("Unknown mode.");
        mMode = known->second;
    }
    const auto unlock = settings.FindMember("do_unlock");
    if (unlock != settings.MemberEnd() && unlock->value.IsBool())
        mUnlock = unlock->value.GetBool();
    const auto node = settings.FindMember("loadnode");
    if (node != settings.MemberEnd() && node->value.IsInt())
        mTargetAddress = static_cast<unsigned>(node->value.GetInt()) + 1;
    const auto start = settings.FindMember("imgstart");
    if (start != settings.MemberEnd() && start->value.IsInt())
    {
        mImageStart = static_cast<std::uint32_t>(start->value.GetInt());
        mHasImageStart = true;
    }
    const auto rates = settings.FindMember("baudrate");
    if (rates != settings.MemberEnd() && rates->value.IsArray())
    {
        for (const auto& rate : rates->value.GetArray())
        {
            if (!rate.IsInt())
                return refuse("JSON parse error.");
            mBaudRates.push_back(static_cast<std::uint32_t>(rate.GetInt()));
        }
    }
    const auto spacing = settings.FindMember("ping_spacing_ms");
    if (spacing != settings.MemberEnd() && spacing->value.IsInt())
    {
        // The ping attempts are the ping window divided by the spacing.
        if (spacing->value.GetInt() <= 0)
            return refuse("Invalid value for 'ping_spacing_ms'.");
        mPingSpacingMs = static_cast<unsigned>(spacing->value.GetInt());
    }
    return true;
}

bool XblLoader::setRunMode(const std::string& value)
{
    bool known = false;
    unsigned mode = 0;
    if (!parseRunMode(value, known, mode))
        return false;
    if (!known)
        return refuse("Run mode not supported.");
    mRunMode = mode;
    return true;
}
