// The processor's log for its owner, the wording of emulator failures, and the small text operations the
// packets share.
#include "gdb/server/GdbServerCommands.h"

#include "image/HexDigits.h"
#include "image/HexText.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/make_shared.hpp>

#include <ios>
#include <sstream>

void GdbServerCommands::log(const std::string& line)
{
    // The queue gets its own copy of the line, so the caller's string need not outlive the call.
    mLog.push(boost::make_shared<std::string>(line), 0);
}

bool GdbServerCommands::pollLogEntry(std::string& line, unsigned int timeoutMs)
{
    boost::shared_ptr<std::string> entry;
    // The line is left as it was when no entry arrives or the entry is a null pointer.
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
        // The detail number is taken only to satisfy the call and is not reported.
        mPort->getErrorDescription(mPort->getErrorCode(), text, &detail);
    }
    // Line breaks become blanks first, so that trim also removes those at the end. Then trailing
    // periods go, because one is added below: "No link.\r\n" ends up as "context: No link."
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

// The two arguments must be different strings, because bytes is emptied before text is read. After
// a failure bytes is empty, never partly filled.
bool GdbServerCommands::hexDecode(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 2 != 0)
        return false;
    bytes.resize(text.size() / 2);
    std::uint32_t sum = 0;
    if (!decodeHexPairs(text.data(), bytes.size(), reinterpret_cast<std::uint8_t*>(bytes.data()), sum))
    {
        bytes.clear();
        return false;
    }
    return true;
}

// Accepts the text only as a whole and leaves value untouched on failure.
bool GdbServerCommands::parseHex(std::string text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    // Digits alone, as every packet sends them, need no stream; a stream reads the rest (blanks, a sign).
    std::uint32_t parsed = 0;
    std::size_t digits = 0;
    for (const char c : text)
    {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            break;
        // Another shift by four bits would push the top digit out. "FFFFFFFF" passes, "100000000"
        // is refused at its ninth digit, and leading zeros do no harm however many there are.
        if (parsed > 0x0FFFFFFF)
            return false;
        parsed = parsed << 4 | static_cast<std::uint32_t>(digit);
        ++digits;
    }
    if (digits == text.size())
    {
        value = parsed;
        return true;
    }
    std::istringstream stream(std::move(text));
    stream >> std::hex >> parsed;
    // Anything left after the number makes the text invalid, so "12 g" is refused.
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof())
        return false;
    value = parsed;
    return true;
}

void GdbServerCommands::appendByte(std::string& text, std::uint32_t value)
{
    // A value too large for one byte is appended in full through hexText instead of being cut to
    // two digits.
    if (value > 0xFF)
    {
        text += hexText(value);
        return;
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(value);
    appendHexBytes(text, &byte, 1);
}

void GdbServerCommands::appendHexBytes(std::string& text, const std::uint8_t* bytes, std::size_t count)
{
    const std::size_t start = text.size();
    // The string grows before its data pointer is taken, since growing may move the buffer. The
    // digits are then written straight into the new part.
    text.resize(start + 2 * count);
    std::uint32_t sum = 0;
    encodeHexPairs(bytes, count, text.data() + start, sum, true);
}

std::string GdbServerCommands::formatThreadId(std::uint32_t thread)
{
    return hexDigits(thread, 8, true);
}

bool GdbServerCommands::namesCurrentThread(const std::string& id) const
{
    // These two are the protocol's ids for all threads and for any thread, so they fit whichever
    // thread is current. They are compared as text before parseHex could turn them into plain
    // numbers.
    if (id == "-1" || id == "0")
        return true;
    std::uint32_t thread = 0;
    return parseHex(id, thread) && thread == mCurrentThread;
}
