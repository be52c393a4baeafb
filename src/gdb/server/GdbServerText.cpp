// The processor's log for its owner, the wording of emulator failures, and the small text operations the
// packets share.
#include "gdb/server/GdbServerCommands.h"

#include "image/HexDigits.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <ios>
#include <sstream>

void GdbServerCommands::log(const std::string& line)
{
    mLog.push(boost::make_shared<std::string>(line), 0);
}

bool GdbServerCommands::pollLogEntry(std::string& line, unsigned int timeoutMs)
{
    boost::shared_ptr<std::string> entry;
    if (!mLog.pop(entry, timeoutMs) || !entry)
        return false;
    line = *entry;
    return true;
}

std::string GdbServerCommands::describeEmulatorError(const std::string& context)
{
    std::string text;
    if (mPort)
    {
        int detail = 0;
        mPort->getErrorDescription(mPort->getErrorCode(), text, &detail);
    }
    for (char& byte : text)
    {
        if (byte == '\r' || byte == '\n')
            byte = ' ';
    }
    boost::algorithm::trim(text);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.empty())
        text = "no reason given";
    return context + ": " + text + ".";
}

void GdbServerCommands::logEmulatorError(const std::string& context)
{
    log(describeEmulatorError(context));
}

bool GdbServerCommands::hexDecode(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 2 != 0)
        return false;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        std::uint32_t byte = 0;
        if (!parseHexDigits(text, i, 2, byte))
        {
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<char>(byte));
    }
    return true;
}

bool GdbServerCommands::parseHex(std::string text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    std::istringstream stream(std::move(text));
    std::uint32_t parsed = 0;
    stream >> std::hex >> parsed;
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof())
        return false;
    value = parsed;
    return true;
}

void GdbServerCommands::appendByte(std::string& text, std::uint32_t value)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(value));
    text += digits;
}

std::string GdbServerCommands::formatThreadId(std::uint32_t thread)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(thread));
    return digits;
}

bool GdbServerCommands::namesCurrentThread(const std::string& id) const
{
    if (id == "-1" || id == "0")
        return true;
    std::uint32_t thread = 0;
    return parseHex(id, thread) && thread == mCurrentThread;
}
