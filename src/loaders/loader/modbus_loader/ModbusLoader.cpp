#include "loaders/loader/modbus_loader/ModbusLoader.h"

#include "image/JsonParse.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/modbus_loader/ModbusXblPdu.h"
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

ModbusLoader::ModbusLoader() : XblJobLoader("ModbusLoader", loaderLogFormat("ModbusLoader")) {}

ModbusLoader::~ModbusLoader() = default;

bool ModbusLoader::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    return xbl::prepareProgramBlocks(mImage, mBlocks, mMessage);
}

void ModbusLoader::start(ProgressCallback callback)
{
    if (boost::asio::io_context* io = beginRun(std::move(callback), true))
        boost::asio::post(*io, [this] { stepParameters(); });
}

bool ModbusLoader::refuse(const char* text)
{
    mMessage = text;
    return false;
}

bool ModbusLoader::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
        return xbl::applyGlobal(value,
                                {mTargetAccess, mSectorMask, mImageErasableSectorMask, mImageOtpSectorMask},
                                "JSON parse error.", mMessage);
    if (name == "chip")
        return xbl::applyChip(value, mChip, mMessage);
    if (name == "settings")
        return setSettings(value);
    if (name == "runmode")
        return setRunMode(value);
    return true;
}

bool ModbusLoader::setSettings(const std::string& value)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, value))
        return refuse("JSON parse error.");
    const auto found = document.FindMember("settings");
    if (found == document.MemberEnd())
        return refuse("Settings expected.");
    if (!found->value.IsObject())
        return refuse("JSON parse error.");
    const rapidjson::Value& settings = found->value;

    const auto node = settings.FindMember("loadnode");
    if (node != settings.MemberEnd() && node->value.IsInt())
        mTargetAddress = static_cast<unsigned>(node->value.GetInt()) + 1;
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
    const auto code = settings.FindMember("custom_function_code");
    if (code != settings.MemberEnd() && code->value.IsInt())
        mFunctionCode = static_cast<std::uint8_t>(code->value.GetInt() & 0xFF);
    return true;
}

bool ModbusLoader::setRunMode(const std::string& value)
{
    bool supported = false;
    unsigned mode = 0;
    if (!xbl::parseRunMode(value, supported, mode))
        return false;
    if (!supported)
        return refuse("Run mode not supported.");
    mRunMode = mode;
    return true;
}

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

void ModbusLoader::exchange(Exchange job)
{
    if (mFinalReported)
        return;
    xbl::ExchangeHandlers handlers;
    handlers.words = [](const NetDataUnit& unit) { return modbus_xbl::replyWords(unit); };
    handlers.reply = [this, job](const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit) {
        if (mFinalReported)
            return;
        if (code == boost::asio::error::timed_out)
        {
            if (job.attempts > 1)
            {
                Exchange again = job;
                --again.attempts;
                exchange(std::move(again));
            }
            else
            {
                fail(job.texts.noResponse, true);
            }
            return;
        }
        if (code)
        {
            fail(job.texts.otherError, job.texts.otherErrorIsLink);
            return;
        }
        job.onReply(modbus_xbl::replyWords(*unit), modbus_xbl::replyBytes(*unit));
    };
    handlers.negative = [this](std::uint16_t command, std::uint16_t reason) {
        if (mFinalReported)
            return;
        mRunStatus = Failed;
        report(LoaderEvent::makeNegativeAcknowledge(command, reason));
    };
    xbl::startExchange(*mNetAdapter, requestUnit(job.pdu, targetAddress()), job.timeoutMs, std::move(handlers));
}

void ModbusLoader::exchange(const Words& words, unsigned timeoutMs, Texts texts,
                            std::function<void(const Words&)> onReply)
{
    exchange(Exchange{modbus_xbl::requestPdu(mFunctionCode, words), timeoutMs, 1, texts,
                      [onReply = std::move(onReply)](const Words& reply, const Bytes&) { onReply(reply); }});
}

void ModbusLoader::sendParameter(const std::string& json, const std::string& refusedText,
                                 std::function<void()> onTaken)
{
    if (mFinalReported)
        return;
    mNetAdapter->asyncPutRequest(xbl::parameterMessage(json),
                                 [this, refusedText, onTaken = std::move(onTaken)](
                                     const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> confirmation) {
                                     if (mFinalReported)
                                         return;
                                     if (code == boost::asio::error::operation_aborted)
                                         canceled();
                                     else if (code || !confirmation || confirmation->mResult != NetDataUnit::Ok)
                                         fail(refusedText);
                                     else
                                         onTaken();
                                 });
}
