/*
 * Turns the JSON settings text into mParams and hands the emulator adapter, which arrives
 * separately as a named parameter, to the mailbox. The mailbox and mode fields are read first and
 * either one can refuse the settings. Of the later fields, only an unknown protocol string does
 * so.
 */
#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

namespace
{

using Integers = LoaderFields::Integers;

// Both tests are needed: a negative number passes only IsInt64, and one above the signed 64-bit
// maximum passes only IsUint64. A number parsed as a double fails both.
bool isInteger(const rapidjson::Value& value)
{
    return value.IsInt64() || value.IsUint64();
}

// Reduces modulo 2^32, so -1 becomes 0xFFFFFFFF and 0x100000001 becomes 1. The value must have
// passed isInteger.
std::uint32_t low32(const rapidjson::Value& value)
{
    return static_cast<std::uint32_t>(value.IsUint64() ? value.GetUint64()
                                                       : static_cast<std::uint64_t>(value.GetInt64()));
}

} // namespace

bool XblEmuC29Loader::setOwnParameter(const std::string& name, const std::string& value)
{
    if (name == "emu_adapter_ptr")
        return mMailbox.takeEmulator(value, mMessage);
    return true;
}

bool XblEmuC29Loader::setSettings(const std::string& value)
{
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", nullptr}))
        return false;
    if (!settings.mailbox(Integers::Any64Low32, mParams.emulatorBuffer) ||
        !settings.mode(xblc29::modeNames(), mParams.mode))
        return false;
    settings.flag("dryrun", mParams.dryRun);
    // A missing or non-string protocol keeps the current one.
    if (const rapidjson::Value* protocol = settings.member("emuprotocol"); protocol && protocol->IsString())
    {
        const std::string text(protocol->GetString(), protocol->GetStringLength());
        if (text == "stepped")
            mParams.emulatorProtocol = kSteppedProtocol;
        else if (text == "continuous")
            mParams.emulatorProtocol = kContinuousProtocol;
        else
            return refuse("Unknown emulator protocol.");
    }
    // Seeded with the current address, so that it survives if loadNode writes nothing.
    std::uint32_t address = static_cast<std::uint32_t>(mParams.targetAddress);
    settings.loadNode(Integers::Int64Low32, address);
    mParams.targetAddress = static_cast<std::int32_t>(address);
    xblc29::readCertifiedBlocks(settings.member("certified_blocks"), mParams.certifiedBlocks);
    // Scratch value: a target is overwritten only when integer() reports success.
    std::uint32_t word = 0;
    const std::pair<const char*, std::uint32_t*> numbers[] = {
        {"hsm_rt_base_addr", &mParams.hsmRtBaseAddr},
        {"hsm_rt_buf_addr", &mParams.hsmRtBufAddr},
    };
    for (const auto& [key, target] : numbers)
        if (settings.integer(key, Integers::Int64Low32, word))
            *target = word;
    // An alignment must be positive; one whose low 32 bits are 0 would divide by zero.
    if (const rapidjson::Value* align = settings.member("hsm_rt_buf_align");
        align && isInteger(*align) && (align->IsUint64() || align->GetInt64() > 0) && low32(*align) != 0)
        mParams.bufferAlignment = low32(*align);
    const std::pair<const char*, std::uint32_t*> checks[] = {
        {"min_revid", &mParams.minRevId},
        {"hsmrt_swrv", &mParams.hsmrtSwrv},
    };
    for (const auto& [key, target] : checks)
        if (settings.integer(key, Integers::Int64Low32, word))
            *target = word;
    return true;
}
