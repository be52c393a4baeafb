/*
 * Takes the parameters and the image of a Modbus job, starts the run, and turns XBL messages into
 * request units whose replies are unwrapped before the steps see them. The setters fill the
 * members that the job steps read later, so they belong before the start. A run begins with the
 * adapter parameters, and each step then sends through one of the two exchange overloads, which
 * both end in the base class's exchange.
 */
#include "loaders/loader/modbus_loader/ModbusLoader.h"

#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/modbus_loader/ModbusXblPdu.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

// A cancelled exchange or wake-up ends the stage without a report; the cancel's own lines go to the
// communication log.
ModbusLoader::ModbusLoader()
    : LoaderRun("ModbusLoader", loaderLogFormat("ModbusLoader"),
                {.holdsIo = true, .exchangeCancelIsSilent = true, .logsCancel = true})
{
}

ModbusLoader::~ModbusLoader() = default;

// Besides keeping the image, this fills mBlocks, the address-ordered map that the program step
// walks.
bool ModbusLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    return xbl::prepareProgramBlocks(mImage, mBlocks, mMessage);
}

void ModbusLoader::start(ProgressCallback callback)
{
    startRun(std::move(callback), [this] { stepParameters(); });
}

// A name not handled here is accepted and ignored, so a caller may pass parameters meant for other
// loaders.
bool ModbusLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
    {
        LoaderFields global(mMessage);
        // The chain stops at the first refused field; the fields after it are not read.
        return global.open(value, "global", {"Global expected.", "JSON parse error."}) &&
               global.targetAccess(mTargetAccess) && global.sectorMask("sector_mask", mSectorMask) &&
               global.sectorMask("image_erasable_sector_mask", mImageErasableSectorMask) &&
               global.otpSectorMask(mImageOtpSectorMask);
    }
    if (name == "chip")
        return LoaderFields::readChip(value, mChip, mMessage);
    if (name == "settings")
        return setSettings(value);
    if (name == "runmode")
        return setRunMode(value);
    return true;
}

bool ModbusLoader::setSettings(const std::string& value)
{
    using Integers = LoaderFields::Integers;
    LoaderFields settings(mMessage);
    if (!settings.open(value, "settings", {"Settings expected.", "JSON parse error."}))
        return false;
    settings.loadNode(Integers::Int32, mTargetAddress);
    // A refused list leaves the kept one as it was.
    if (!settings.baudRates(Integers::Int32, LoaderFields::ListRefusal::KeepsListAsItWas, mBaudRates) ||
        !settings.pingSpacing(Integers::Int32, "Invalid value for 'ping_spacing_ms'.", mPingSpacingMs))
        return false;
    // When no code is read, mFunctionCode keeps its value, 0x64 by default. Otherwise the low byte
    // counts: 0x141 becomes 0x41.
    std::uint32_t code = 0;
    if (settings.integer("custom_function_code", Integers::Int32, code))
        mFunctionCode = static_cast<std::uint8_t>(code & 0xFF);
    return true;
}
bool ModbusLoader::setRunMode(const std::string& value)
{
    return xbl::applyRunMode(value, mRunMode, mMessage);
}

// The address is kept as 32 bits but travels as one byte, so 0x101 would address unit 1.
unsigned char ModbusLoader::targetAddress() const
{
    return static_cast<unsigned char>(mTargetAddress & 0xFF);
}

boost::shared_ptr<NetDataUnit> ModbusLoader::requestUnit(Bytes pdu, unsigned char target) const
{
    auto unit = NetDataUnit::getSharedInstance(NetDataUnit::Request, target, xbl::kHostAddress);
    unit->setData(std::move(pdu));
    return unit;
}

// The base class's exchange is named explicitly because the overloads here hide it. The judge sees
// the unwrapped words, and the handler gets both forms of the reply: most steps compare words,
// while the challenge is taken as bytes.
void ModbusLoader::exchange(const Bytes& pdu, unsigned timeoutMs, unsigned attempts, const Failures& failures,
                            std::function<void(const Words&, const Bytes&)> onReply)
{
    LoaderRun::exchange(requestUnit(pdu, targetAddress()),
                        {timeoutMs, attempts, failures, xbl::replyJudge(modbus_xbl::replyWords)},
                        [onReply = std::move(onReply)](const Unit& unit)
                        { onReply(modbus_xbl::replyWords(*unit), modbus_xbl::replyBytes(*unit)); });
}

// For commands made of whole words, sent with a single attempt, so an erase or program request is
// not repeated from here.
void ModbusLoader::exchange(const Words& words, unsigned timeoutMs, const Failures& failures,
                            std::function<void(const Words&)> onReply)
{
    exchange(modbus_xbl::requestPdu(mFunctionCode, words), timeoutMs, 1, failures,
             [onReply = std::move(onReply)](const Words& reply, const Bytes&) { onReply(reply); });
}
