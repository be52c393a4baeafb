/*
 * Stores a message payload as one byte vector and converts it to words, caller buffers, printable
 * text and a one-line text form. Words go in high byte first by explicit shifts and wordView
 * reverses that, so a payload set from words reads back the same on a host of either byte order.
 * copyWordsOut builds on wordView; the other payload functions work on the bytes directly. The
 * clock part stands apart: millisecondsSince subtracts an epoch from a local time whose whole
 * second is cached per thread.
 */
#include "comm/units/DataUnitPayload.h"

#include <algorithm>
#include <ctime>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <ostream>

namespace dataunit
{
void assignWords(Bytes& bytes, const unsigned short* words, std::size_t count)
{
    bytes.clear();
    if (words == nullptr)
    {
        return;
    }
    bytes.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
    {
        // The word 0x1234 becomes the bytes 0x12, 0x34.
        bytes.push_back(static_cast<unsigned char>(words[i] >> 8));
        bytes.push_back(static_cast<unsigned char>(words[i] & 0xFF));
    }
}

void assignBytes(Bytes& bytes, const unsigned char* data, std::size_t length)
{
    bytes.clear();
    if (data != nullptr)
    {
        bytes.assign(data, data + length);
    }
}

std::vector<unsigned short> wordView(const Bytes& bytes)
{
    std::vector<unsigned short> words;
    words.reserve((bytes.size() + 1) / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
    {
        // Bytes 12 34 56 give the words 0x1234 and 0x5600.
        const unsigned low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        words.push_back(static_cast<unsigned short>((bytes[i] << 8) | low));
    }
    return words;
}

bool copyBytesOut(const Bytes& bytes, unsigned char* buffer, unsigned short* length, unsigned short capacity)
{
    // Tested before the copy, so a refused call leaves the buffer untouched. Passing it also
    // proves that the size fits an unsigned short, so the cast below loses nothing.
    if (capacity < bytes.size())
    {
        *length = 0;
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), buffer);
    *length = static_cast<unsigned short>(bytes.size());
    return true;
}

bool copyWordsOut(const Bytes& bytes, unsigned short* buffer, unsigned short* count, unsigned short capacity)
{
    // The limit is compared in bytes: a capacity of 2 words takes 3 bytes, which fill two words,
    // and refuses 5.
    if (2 * static_cast<std::size_t>(capacity) < bytes.size())
    {
        *count = 0;
        return false;
    }
    const std::vector<unsigned short> words = wordView(bytes);
    std::copy(words.begin(), words.end(), buffer);
    *count = static_cast<unsigned short>(words.size());
    return true;
}

std::string escapedText(const Bytes& bytes)
{
    static const char hexDigits[] = "0123456789abcdef";
    const std::locale locale;
    std::string text;
    for (unsigned char byte : bytes)
    {
        const char c = static_cast<char>(byte);
        if (std::isprint(c, locale))
        {
            text += c;
        }
        else
        {
            text += "\\x";
            // The high nibble comes first, and there are always two digits: a line feed (0x0A)
            // becomes \x0a.
            text += hexDigits[byte >> 4];
            text += hexDigits[byte & 0x0F];
        }
    }
    return text;
}

void writeTextForm(std::ostream& out, const char* typeText, std::int32_t result, unsigned char ta, unsigned char sa,
                   const Bytes& bytes)
{
    out << std::dec << typeText << (result != 0 ? " (ERROR)" : " (OK)") << " (TA=" << unsigned{ta}
        << ", SA=" << unsigned{sa} << ")";
    if (!bytes.empty())
    {
        out << ": " << std::hex;
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            // Without the conversion to unsigned the stream would write the byte as a character.
            // Values are not padded: bytes 05 and 1F print as "0x5;0x1f".
            out << (i == 0 ? "" : ";") << "0x" << unsigned{bytes[i]};
        }
    }
    out << std::dec;
}

namespace
{
// The local time now, as the microsecond clock gives it. A zone's offset changes only on a whole second, so
// each thread converts a second once and adds the microseconds within it: a stream of units costs one
// conversion per second, not one per unit.
boost::posix_time::ptime localNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    thread_local std::time_t convertedSecond = -1;
    thread_local boost::posix_time::ptime convertedLocal;
    if (now.tv_sec != convertedSecond)
    {
        std::tm parts{};
        if (::localtime_r(&now.tv_sec, &parts) == nullptr)
        {
            // The cached second stays as it was, so the next call tries the conversion again.
            return boost::posix_time::microsec_clock::local_time();
        }
        convertedLocal = boost::posix_time::ptime_from_tm(parts);
        convertedSecond = now.tv_sec;
    }
    return convertedLocal + boost::posix_time::microseconds(now.tv_nsec / 1000);
}
} // namespace

std::uint32_t millisecondsSince(const boost::posix_time::ptime& epoch)
{
    const boost::posix_time::time_duration elapsed = localNow() - epoch;
    // The cast wraps after 2^32 milliseconds, about 49.7 days, so values are comparable only by
    // unsigned 32-bit difference.
    return static_cast<std::uint32_t>(elapsed.total_milliseconds());
}
} // namespace dataunit
