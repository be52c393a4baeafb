/*
 * Turns the text of the settings and of the run mode into mParams, which the link set-up and the
 * later steps read. Settings are refused when they cannot be opened or when the mode, the baud
 * rates or the ping spacing is not accepted; fields read before the refusal keep their new values.
 */
#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include <limits>

namespace
{

using Integers = LoaderFields::Integers;

} // namespace

bool XblC29Loader::setSettings(const std::string& value)
{
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", nullptr}) || !settings.mode(xblc29::modeNames(), mParams.mode))
        return false;
    settings.flag("dryrun", mParams.dryRun);
    // Starts from the current value, so a spacing that is not written keeps its default of 250.
    std::uint32_t spacing = static_cast<std::uint32_t>(mParams.pingSpacingMs);
    if (!settings.baudRates(Integers::Int64Low32, LoaderFields::ListRefusal::KeepsElementsBefore, mParams.baudRates) ||
        !settings.pingSpacing(Integers::Int64Low32, "Invalid ping spacing.", spacing))
        return false;
    mParams.pingSpacingMs = static_cast<std::int32_t>(spacing);
    std::uint32_t address = static_cast<std::uint32_t>(mParams.targetAddress);
    settings.loadNode(Integers::Int64Low32, address);
    mParams.targetAddress = static_cast<std::int32_t>(address);
    std::uint32_t word = 0;
    xblc29::readCertifiedBlocks(settings.member("certified_blocks"), mParams.certifiedBlocks);
    const std::pair<const char*, std::uint32_t*> addresses[] = {
        {"hsm_rt_base_addr", &mParams.hsmRtBaseAddr},
        {"hsm_rt_buf_addr", &mParams.hsmRtBufAddr},
        {"min_revid", &mParams.minRevId},
        {"kernel_swrv", &mParams.kernelSwrv},
        {"hsmrt_swrv", &mParams.hsmrtSwrv},
    };
    // A target is written only when its field was read; otherwise it keeps its earlier value.
    for (const auto& [key, target] : addresses)
        if (settings.integer(key, Integers::Int64Low32, word))
            *target = word;
    return true;
}

bool XblC29Loader::setOwnParameter(const std::string& name, const std::string& value)
{
    if (name != "runmode")
        return true;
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
        // Checked after each digit, so the 64-bit sum cannot overflow however long the text is.
        // One above the maximum passes for now, because -2147483648 needs it; the unsigned text
        // 2147483648 is refused after the sign is applied.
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
