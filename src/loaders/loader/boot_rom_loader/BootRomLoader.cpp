/*
 * Holds the helpers that boot ROM loaders read their settings and compute their progress with. A
 * loader first gets the "settings" object from settingsMember, then passes it to
 * readBaudRateArray. Refusals in both go through refuse, which leaves the text in mMessage.
 */
#include "loaders/loader/boot_rom_loader/BootRomLoader.h"

#include "image/JsonParse.h"

BootRomLoader::BootRomLoader(std::string className, std::string logFormat, RunOptions options)
    : LoaderRun(std::move(className), std::move(logFormat), options)
{
}

// Returns false so that a bool reader can refuse and leave in one statement.
bool BootRomLoader::refuse(const std::string& text)
{
    mMessage = text;
    return false;
}

double BootRomLoader::fraction(std::size_t offset, std::size_t size)
{
    // Nothing to send is all sent: no 0 / 0 reaches the progress.
    return size == 0 ? 1.0 : static_cast<double>(offset) / static_cast<double>(size);
}

// The result points into `document`, which the caller must keep alive and unchanged while using
// it.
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
    // Every element is checked though only the first is used: [9600, 115200] gives 9600, but
    // [9600, "x"] is refused. `rate` is written only after the whole list has passed.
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
    // Non-negative integers are taken here, so the signed branch below sees only negative ones: -1
    // becomes 4294967295. A number written as 9600.0 is a double and fails both tests.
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
