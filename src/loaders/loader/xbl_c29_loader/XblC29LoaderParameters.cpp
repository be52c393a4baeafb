#include "loaders/loader/LoaderSectorMask.h"
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include <boost/format.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <optional>
#include <rapidjson/document.h>

namespace
{

const std::map<std::string, std::int32_t> kModes = {
    {"app", XblC29Loader::ModeApp},
    {"hsmrt", XblC29Loader::ModeHsmRt},
    {"kp", XblC29Loader::ModeKp},
    {"cp", XblC29Loader::ModeCp},
};

// The root object of a parameter text, or none when the text is no JSON object. The default options are
// strict JSON nested at most 32 deep, so hostile nesting ends the parse rather than the stack.
std::optional<boost::json::object> parseObject(const std::string& text)
{
    boost::system::error_code error;
    boost::json::value root = boost::json::parse(text, error);
    if (error || !root.is_object())
        return std::nullopt;
    return std::move(root.get_object());
}

// Integers count only within the signed 64-bit range; the loader keeps their low 32 bits. Numbers with a
// fraction or an exponent, and larger integers, are another kind.
bool lowWord(const boost::json::value& value, std::uint32_t& word)
{
    if (!value.is_int64())
        return false;
    word = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.get_int64()));
    return true;
}

const boost::json::value* member(const boost::json::object& object, const char* key)
{
    return object.if_contains(key);
}

} // namespace

bool XblC29Loader::refuse(std::string text)
{
    mMessage = std::move(text);
    return false;
}

bool XblC29Loader::setParameter(const std::string& name, const std::string& value)
{
    try
    {
        if (name == "global")
            return setGlobal(value);
        if (name == "chip")
            return setChip(value);
        if (name == "settings")
            return setSettings(value);
        if (name == "runmode")
            return setRunMode(value);
        if (name == "final-stage")
        {
            mParams.finalStage = value == "1" || value == "true";
            return true;
        }
        return true;
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        return refuse("JSON parse error.");
    }
}

bool XblC29Loader::readSectorMask(const boost::json::value& value, std::uint64_t& mask)
{
    if (!value.is_array())
        return refuse("Expecting array for sector mask.");
    // The frame's reader works on rapidjson values; the value is already known to be small and shallow.
    rapidjson::Document document;
    document.Parse(boost::json::serialize(value).c_str());
    return convertSectorMask(document, mask, mMessage);
}

bool XblC29Loader::setGlobal(const std::string& value)
{
    const auto root = parseObject(value);
    if (!root)
        return refuse("JSON parse error.");
    const boost::json::value* global = member(*root, "global");
    if (!global)
        return refuse("Global expected.");
    if (!global->is_object())
        return true;
    const boost::json::object& members = global->get_object();

    if (const auto* sectors = member(members, "sector_mask"); sectors && !readSectorMask(*sectors, mParams.sectorMask))
        return false;
    if (const auto* erasable = member(members, "image_erasable_sector_mask");
        erasable && !readSectorMask(*erasable, mParams.imageErasableSectorMask))
        return false;
    if (const auto* domains = member(members, "active_domains"))
    {
        if (!domains->is_array())
            return refuse("JSON parse error.");
        std::set<std::string> names;
        for (const auto& domain : domains->get_array())
        {
            if (!domain.is_string())
                return refuse("JSON parse error.");
            names.emplace(domain.get_string().c_str(), domain.get_string().size());
        }
        mParams.activeDomains = std::move(names);
    }
    if (const auto* topMode = member(members, "top_mode"); topMode && topMode->is_string())
    {
        const auto known = kModes.find(std::string(topMode->get_string()));
        if (known == kModes.end())
            return refuse("Unknown mode.");
        mParams.topMode = known->second;
    }
    return true;
}

bool XblC29Loader::setChip(const std::string& value)
{
    const auto root = parseObject(value);
    if (!root)
        return refuse("JSON parse error.");
    const boost::json::value* chip = member(*root, "chip");
    if (!chip)
        return refuse("No chip object.");
    if (!chip->is_object())
        return refuse("JSON parse error.");
    if (!mChip.set("", boost::json::serialize(*chip)))
        return refuse(
            (boost::format("Unable to construct chip from JSON definition. %1%.") % mChip.getLastError()).str());
    return true;
}

bool XblC29Loader::setSettings(const std::string& value)
{
    const auto root = parseObject(value);
    if (!root)
        return refuse("JSON parse error.");
    const boost::json::value* found = member(*root, "settings");
    if (!found)
        return refuse("Settings expected.");
    if (!found->is_object())
        return true;
    const boost::json::object& settings = found->get_object();
    std::uint32_t word = 0;

    if (const auto* mode = member(settings, "mode"); mode && mode->is_string())
    {
        const auto known = kModes.find(std::string(mode->get_string()));
        if (known == kModes.end())
            return refuse("Unknown mode.");
        mParams.mode = known->second;
    }
    if (const auto* dryRun = member(settings, "dryrun"); dryRun && dryRun->is_bool())
        mParams.dryRun = dryRun->get_bool();
    if (const auto* rates = member(settings, "baudrate"); rates && rates->is_array())
    {
        for (const auto& rate : rates->get_array())
        {
            if (!lowWord(rate, word))
                return refuse("JSON parse error.");
            mParams.baudRates.push_back(word);
        }
    }
    if (const auto* spacing = member(settings, "ping_spacing_ms"); spacing && lowWord(*spacing, word))
    {
        // The run repeats the first ping over the ping window divided by the spacing.
        if (static_cast<std::int32_t>(word) <= 0)
            return refuse("Invalid ping spacing.");
        mParams.pingSpacingMs = static_cast<std::int32_t>(word);
    }
    if (const auto* node = member(settings, "loadnode"); node && lowWord(*node, word))
        mParams.targetAddress = static_cast<std::int32_t>(word + 1);
    if (const auto* blocks = member(settings, "certified_blocks"); blocks && blocks->is_object())
    {
        for (const auto& [name, list] : blocks->get_object())
        {
            if (!list.is_array())
                continue;
            std::vector<std::uint32_t> numbers;
            for (const auto& element : list.get_array())
                if (lowWord(element, word))
                    numbers.push_back(word);
            mParams.certifiedBlocks[std::string(name)] = std::move(numbers);
        }
    }
    const std::pair<const char*, std::uint32_t*> addresses[] = {
        {"hsm_rt_base_addr", &mParams.hsmRtBaseAddr},
        {"hsm_rt_buf_addr", &mParams.hsmRtBufAddr},
        {"min_revid", &mParams.minRevId},
        {"kernel_swrv", &mParams.kernelSwrv},
        {"hsmrt_swrv", &mParams.hsmrtSwrv},
    };
    for (const auto& [key, target] : addresses)
        if (const auto* number = member(settings, key); number && lowWord(*number, word))
            *target = word;
    return true;
}

bool XblC29Loader::setRunMode(const std::string& value)
{
    // The decimal text of a signed 32-bit number, sign allowed, nothing else; anything else is refused
    // without a message.
    std::size_t digits = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
    if (digits == value.size())
        return false;
    std::int64_t number = 0;
    for (std::size_t i = digits; i < value.size(); ++i)
    {
        if (value[i] < '0' || value[i] > '9')
            return false;
        number = number * 10 + (value[i] - '0');
        if (number > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return false;
    }
    if (value[0] == '-')
        number = -number;
    if (number > std::numeric_limits<std::int32_t>::max())
        return false;
    mParams.runMode = static_cast<std::int32_t>(number);
    if (mParams.runMode != 0 && mParams.runMode != 1)
        return refuse("Run mode not supported.");
    return true;
}
