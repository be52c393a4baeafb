#include "loaders/loader/xbl_loader/XblLoader.h"

#include "image/JsonParse.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include <boost/format.hpp>

#include <map>

namespace {

const std::map<std::string, unsigned> kModes = {
    {"xbl", XblLoader::ModeXbl},
    {"sbl", XblLoader::ModeSbl},
    {"sbl-dcsm", XblLoader::ModeSblDcsm},
    {"mbl", XblLoader::ModeMbl},
};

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
    return xbl::applyGlobal(value, {mTargetAccess, mSectorMask, mImageErasableSectorMask, mImageOtpSectorMask},
                            "Global expected.", mMessage);
}

bool XblLoader::setChip(const std::string& value)
{
    return xbl::applyChip(value, mChip, mMessage);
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
    if (!xbl::parseRunMode(value, known, mode))
        return false;
    if (!known)
        return refuse("Run mode not supported.");
    mRunMode = mode;
    return true;
}
