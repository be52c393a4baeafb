#include "loaders/loader/xbl_protocol/XblParameters.h"

#include "image/JsonParse.h"
#include "loaders/loader/LoaderSectorMask.h"
#include "loaders/loader/TargetAccessLoading.h"

#include <boost/format.hpp>

namespace xbl {

namespace {

bool refuse(std::string& message, const char* text)
{
    message = text;
    return false;
}

} // namespace

bool applyGlobal(const std::string& json, const GlobalTargets& targets, const char* notObjectText,
                 std::string& message)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, json))
        return refuse(message, "JSON parse error.");
    const auto global = document.FindMember("global");
    if (global == document.MemberEnd())
        return refuse(message, "Global expected.");
    if (!global->value.IsObject())
        return refuse(message, notObjectText);
    const rapidjson::Value& members = global->value;

    const auto access = members.FindMember("target_access");
    if (access != members.MemberEnd())
    {
        if (!access->value.IsObject())
            return refuse(message, "Expecting object for target access.");
        if (!loadTargetAccess(toCompactJson(access->value), targets.targetAccess))
            return refuse(message, "Unable to load the target access module.");
    }
    const auto sectors = members.FindMember("sector_mask");
    if (sectors != members.MemberEnd() && !convertSectorMask(sectors->value, targets.sectorMask, message))
        return false;
    const auto erasable = members.FindMember("image_erasable_sector_mask");
    if (erasable != members.MemberEnd() &&
        !convertSectorMask(erasable->value, targets.imageErasableSectorMask, message))
        return false;
    const auto otp = members.FindMember("image_otp_sector_mask");
    if (otp != members.MemberEnd())
    {
        std::uint64_t mask = 0;
        if (!convertSectorMask(otp->value, mask, message))
            return false;
        if (mask > 0xFFFF)
            return refuse(message, "Only up to 16 OTP sectors supported.");
        targets.imageOtpSectorMask = static_cast<std::uint16_t>(mask);
    }
    return true;
}

bool applyChip(const std::string& json, ChipDef& chip, std::string& message)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, json))
        return refuse(message, "JSON parse error.");
    const auto member = document.FindMember("chip");
    if (member == document.MemberEnd())
        return refuse(message, "No chip object.");
    if (!member->value.IsObject())
        return refuse(message, "JSON parse error.");
    if (!chip.set("", toCompactJson(member->value)))
    {
        message = (boost::format("Unable to construct chip from JSON definition. %1%.") % chip.getLastError()).str();
        return false;
    }
    return true;
}

bool parseRunMode(const std::string& text, bool& supported, unsigned& mode)
{
    // Only whether the value is 0 or 1 matters, so its size is not limited.
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size())
        return false;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    const std::size_t firstNonZero = text.find_first_not_of('0', i);
    if (firstNonZero == std::string::npos)
    {
        supported = true;
        mode = 0;
    }
    else
    {
        supported = text.compare(firstNonZero, std::string::npos, "1") == 0 && text[0] != '-';
        mode = 1;
    }
    return true;
}

bool prepareProgramBlocks(const boost::shared_ptr<ProgData>& image, ProgramBlocks& blocks, std::string& message)
{
    blocks.clear();
    if (!image || !image->getBinaryDataForProgramming(32, blocks, false))
    {
        message = "Unable to process binary data";
        return false;
    }
    for (const auto& [address, bytes] : blocks)
    {
        if (bytes.size() % 2 != 0)
        {
            blocks.clear();
            message = "Odd number of bytes not supported.";
            return false;
        }
    }
    return true;
}

} // namespace xbl
