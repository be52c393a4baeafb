#include "loaders/loader/boot_rom_loader/BootRomLoader.h"

#include "image/JsonParse.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

BootRomLoader::BootRomLoader(std::string className, std::string logFormat)
    : LoaderFrame(std::move(className), std::move(logFormat))
{
}

bool BootRomLoader::beginJob(ProgressCallback callback)
{
    mProgressCallback = std::move(callback);
    mRunStatus = Running;
    mJobEnded = false;
    if (mNetAdapter)
        return true;
    finishLinkFailed("No network adapter.");
    return false;
}

void BootRomLoader::postStep(boost::function<void()> step)
{
    boost::asio::post(*mNetAdapter->getIoContext(), std::move(step));
}

void BootRomLoader::report(const boost::shared_ptr<LoaderEvent>& event)
{
    if (mJobEnded || !mProgressCallback)
        return;
    mProgressCallback(Running, mProgress, event);
}

void BootRomLoader::finish(LoaderState state, const boost::shared_ptr<LoaderEvent>& event)
{
    if (mJobEnded)
        return;
    mJobEnded = true;
    mRunStatus = state;
    if (mProgressCallback)
        mProgressCallback(state, mProgress, event);
}

bool BootRomLoader::sendParameter(const std::string& json, NetHandler handler)
{
    if (mNetAdapter->isCanceled())
    {
        finishCanceled();
        return false;
    }
    mNetAdapter->asyncPutRequest(
        NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, json, kParameterAddress, kSourceAddress),
        judged(std::move(handler)));
    return true;
}

bool BootRomLoader::sendRequest(unsigned char targetAddress, std::vector<unsigned char> data, NetHandler handler)
{
    if (mNetAdapter->isCanceled())
    {
        finishCanceled();
        return false;
    }
    mNetAdapter->asyncPutRequest(
        NetDataUnit::getSharedInstance(NetDataUnit::Request, std::move(data), targetAddress, kSourceAddress),
        judged(std::move(handler)));
    return true;
}

bool BootRomLoader::waitIndication(unsigned int timeoutMs, NetHandler handler)
{
    if (mNetAdapter->isCanceled())
    {
        finishCanceled();
        return false;
    }
    mNetAdapter->asyncGetIndication(timeoutMs, judged(std::move(handler)));
    return true;
}

NetHandler BootRomLoader::judged(NetHandler handler)
{
    return
        [this, handler = std::move(handler)](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit)
    {
        if (!code || isAborted(code))
            return handler(code, unit);
        // The cancel step of the layers below, when one is under way, runs before this.
        postStep(
            [this, handler, code, unit]
            {
                handler(mNetAdapter->isCanceled() ? boost::system::error_code(boost::asio::error::operation_aborted)
                                                  : code,
                        unit);
            });
    };
}

bool BootRomLoader::refuse(const std::string& text)
{
    mMessage = text;
    return false;
}

bool BootRomLoader::isAborted(const boost::system::error_code& code)
{
    return code == boost::asio::error::operation_aborted;
}

bool BootRomLoader::isTimedOut(const boost::system::error_code& code)
{
    return code == boost::asio::error::timed_out;
}

bool BootRomLoader::confirmedOk(const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit)
{
    return !code && unit && unit->mResult == NetDataUnit::Ok;
}

unsigned int BootRomLoader::millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 1 ? 1u : static_cast<unsigned int>(left);
}

double BootRomLoader::fraction(std::size_t offset, std::size_t size)
{
    // Nothing to send is all sent: no 0 / 0 reaches the progress.
    return size == 0 ? 1.0 : static_cast<double>(offset) / static_cast<double>(size);
}

const rapidjson::Value* BootRomLoader::settingsMember(rapidjson::Document& document, const std::string& text)
{
    if (!parseJson(document, text) || !document.IsObject())
    {
        refuse("JSON parse error.");
        return nullptr;
    }
    const auto member = document.FindMember("settings");
    if (member == document.MemberEnd())
    {
        refuse("Settings expected.");
        return nullptr;
    }
    if (!member->value.IsObject())
    {
        refuse("JSON parse error.");
        return nullptr;
    }
    return &member->value;
}

bool BootRomLoader::readBaudRateArray(const rapidjson::Value& settings, std::uint32_t& rate, bool& present)
{
    present = false;
    const auto member = settings.FindMember("baudrate");
    if (member == settings.MemberEnd() || !member->value.IsArray())
        return true;
    const auto& values = member->value;
    std::uint32_t first = 0;
    for (rapidjson::SizeType i = 0; i < values.Size(); ++i)
    {
        std::uint32_t value = 0;
        if (!jsonInteger32(values[i], value))
            return refuse("JSON parse error.");
        if (i == 0)
            first = value;
    }
    // The rate is the first element: an empty list names none.
    if (values.Empty())
        return refuse("JSON parse error.");
    rate = first;
    present = true;
    return true;
}

bool jsonInteger32(const rapidjson::Value& value, std::uint32_t& out)
{
    if (value.IsUint64())
    {
        out = static_cast<std::uint32_t>(value.GetUint64());
        return true;
    }
    if (value.IsInt64())
    {
        out = static_cast<std::uint32_t>(value.GetInt64());
        return true;
    }
    return false;
}
