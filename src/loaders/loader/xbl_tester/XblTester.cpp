#include "loaders/loader/xbl_tester/XblTester.h"

#include "image/JsonParse.h"
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include <boost/asio/post.hpp>

// The simulator writes no communication-log lines: an empty format.
XblTester::XblTester() : XblJobLoader("XblTester", "") {}

XblTester::~XblTester() = default;

bool XblTester::refuse(const char* text)
{
    mMessage = text;
    return false;
}

bool XblTester::setParameter(const std::string& name, const std::string& value)
{
    if (name == "global")
        return setGlobal(value);
    if (name == "chip")
        return xbl::applyChip(value, mChip, mMessage);
    if (name == "settings")
        return setSettings(value);
    return true;
}

bool XblTester::setGlobal(const std::string& value)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, value))
        return refuse("JSON parse error.");
    if (!document.HasMember("global"))
        return refuse("Global expected.");
    return true;
}

bool XblTester::setSettings(const std::string& value)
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
        mOwnAddress = static_cast<unsigned>(node->value.GetInt()) + 1;
    const auto rates = settings.FindMember("baudrate");
    if (rates != settings.MemberEnd() && rates->value.IsArray())
    {
        // Checked whole before any is taken, so a refused list leaves the kept one as it was.
        for (const auto& rate : rates->value.GetArray())
            if (!rate.IsInt())
                return refuse("JSON parse error.");
        for (const auto& rate : rates->value.GetArray())
            mBaudRates.push_back(static_cast<std::uint32_t>(rate.GetInt()));
    }
    return true;
}

bool XblTester::setProgData(boost::shared_ptr<ProgData> image)
{
    mImage = std::move(image);
    xbl::ProgramBlocks blocks;
    if (!mImage || !mImage->getBinaryDataForProgramming(32, blocks, false))
    {
        mMessage = "Unable to process binary data";
        return false;
    }
    std::uint64_t size = 0;
    for (const auto& block : blocks)
        size += block.second.size();
    mImageSize = size;
    return true;
}

void XblTester::start(ProgressCallback callback)
{
    // No hold on the io_context: only the pending wait keeps it busy.
    if (boost::asio::io_context* io = beginRun(std::move(callback), false))
        boost::asio::post(*io, [this] { waitForRequest(); });
}
