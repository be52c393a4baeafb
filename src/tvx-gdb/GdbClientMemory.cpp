// The session's memory and register access: pieces sized from the packet size, values in the target's
// byte order, and the register map of the target description.
#include "tvx-gdb/GdbClient.h"

#include "image/Logging.h"
#include "image/XmlParse.h"
#include "tvx-gdb/GdbMemoryPieces.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace
{
const char* const kInterrupted = "Interrupted (Ctrl-C).";
// A count comes from a script: the buffer grows with what arrives rather than trusting it up front.
constexpr unsigned long kMaxReserveBytes = 1ul << 20;
constexpr unsigned long kMaxRegisterBytes = 8;

// Splits a word into the target's byte order: 0x1234 becomes 34 12 when little-endian and 12 34
// when big-endian.
void appendWord(std::vector<std::uint8_t>& bytes, std::uint16_t word, bool littleEndian)
{
    const auto low = static_cast<std::uint8_t>(word & 0xFF);
    const auto high = static_cast<std::uint8_t>(word >> 8);
    bytes.push_back(littleEndian ? low : high);
    bytes.push_back(littleEndian ? high : low);
}

// The inverse of appendWord. It reads two bytes without a range check, so the caller must make
// sure that at + 1 is inside the vector.
std::uint16_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t at, bool littleEndian)
{
    const unsigned int first = bytes[at];
    const unsigned int second = bytes[at + 1];
    return static_cast<std::uint16_t>(littleEndian ? (second << 8) | first : (first << 8) | second);
}

// A "regnum" or "bitsize" text as an unsigned 32-bit decimal number: an optional sign ('-' gives the two's
// complement), then digits up to the first other character. False without a digit or beyond 32 bits.
bool registerNumber(const char* text, unsigned int& value)
{
    const char* digits = text;
    if (*digits == '+' || *digits == '-')
        ++digits;
    // strtoull would itself skip blanks, take a second sign and return 0 for text without digits,
    // so a digit is demanded here first.
    if (*digits < '0' || *digits > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success; an old ERANGE would reject
    // a good number.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits, nullptr, 10);
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull)
        return false;
    const auto number = static_cast<unsigned int>(magnitude);
    // The sign is applied after the range check, in unsigned arithmetic: "-1" gives 0xFFFFFFFF.
    value = *text == '-' ? 0u - number : number;
    return true;
}
} // namespace

// `count` is in bytes while `address` counts the target's addressable units. When a later piece
// fails or the user interrupts, `bytes` keeps the pieces read before it, so its contents are
// complete only on true.
bool GdbClient::readMemory(unsigned int address, unsigned long count, std::vector<std::uint8_t>& bytes)
{
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel))
        return false;
    const unsigned int lau = gdbpieces::unitBytes(lauSize);
    // The loop relies on a piece being a whole, non-zero number of units: a zero piece would never
    // end it, and a fraction of a unit would be lost when the address advances.
    const unsigned int piece = gdbpieces::readPieceBytes(channel->getMaxPacketSize(), lauSize);
    bytes.clear();
    bytes.reserve(std::min(count, kMaxReserveBytes));
    unsigned long remaining = count;
    std::vector<std::uint8_t> part;
    while (remaining > 0)
    {
        // Looked at between pieces, so an interrupt does not break off a request that is already
        // under way and leave its reply unread.
        if (isInterruptRequested())
        {
            lastError = kInterrupted;
            return false;
        }
        const unsigned long n = std::min<unsigned long>(remaining, piece);
        if (!channel->readMemory(address, n, part))
            return false;
        bytes.insert(bytes.end(), part.begin(), part.end());
        remaining -= n;
        // With 2-byte units, a piece of 64 bytes moves the address on by 32.
        address += static_cast<unsigned int>(n / lau);
    }
    return true;
}

bool GdbClient::writeMemory(unsigned int address, std::vector<std::uint8_t> bytes, bool rawData)
{
    // Set before anything can fail and moved on only after the server has accepted a piece. After
    // a failure it therefore gives the start of the first piece not confirmed, and after success
    // the address just past the data.
    writeStopAddress = address;
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel))
        return false;
    const unsigned int lau = gdbpieces::unitBytes(lauSize);
    const unsigned int piece = gdbpieces::writePieceBytes(channel->getMaxPacketSize(), lauSize);
    std::size_t done = 0;
    std::vector<std::uint8_t> part;
    while (done < bytes.size())
    {
        if (isInterruptRequested())
        {
            lastError = kInterrupted;
            return false;
        }
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, piece);
        part.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done),
                    bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
        // Raw data goes as binary, the rest as hexadecimal text, which takes two characters for
        // each byte.
        if (!(rawData ? channel->writeMemoryX(address, part) : channel->writeMemory(address, part)))
            return false;
        done += n;
        address += static_cast<unsigned int>(n / lau);
        writeStopAddress = address;
    }
    return true;
}

// Lays the words out in target byte order and sends them as hexadecimal text. The 32-bit overload
// ends up here too.
bool GdbClient::writeMemory(unsigned int address, std::vector<std::uint16_t> words)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 2);
    for (const std::uint16_t word : words)
        appendWord(bytes, word, littleEndian);
    return writeMemory(address, std::move(bytes), false);
}

bool GdbClient::readMemory(unsigned int address, unsigned long count, std::vector<std::uint16_t>& words)
{
    std::vector<std::uint8_t> bytes;
    // `count` is in words here, hence the doubling. The bytes go to a local buffer first, so a
    // failed read leaves the caller's `words` untouched.
    if (!readMemory(address, count * 2, bytes))
        return false;
    words.clear();
    words.reserve(bytes.size() / 2);
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2)
        words.push_back(wordAt(bytes, at, littleEndian));
    return true;
}

// Orders the two halves here and leaves the bytes within each half to the 16-bit overload.
// 0x12345678 becomes the words 0x5678, 0x1234 and then the bytes 78 56 34 12 on a little-endian
// target; on a big-endian one it goes out as 12 34 56 78.
bool GdbClient::writeMemory(unsigned int address, std::vector<std::uint32_t> values)
{
    std::vector<std::uint16_t> words;
    words.reserve(values.size() * 2);
    for (const std::uint32_t value : values)
    {
        const auto low = static_cast<std::uint16_t>(value & 0xFFFF);
        const auto high = static_cast<std::uint16_t>(value >> 16);
        words.push_back(littleEndian ? low : high);
        words.push_back(littleEndian ? high : low);
    }
    return writeMemory(address, std::move(words));
}

bool GdbClient::readMemory(unsigned int address, unsigned long count, std::vector<std::uint32_t>& values)
{
    std::vector<std::uint16_t> words;
    // Each layer doubles the count: 3 values are 6 words here and 12 bytes in the byte overload.
    if (!readMemory(address, count * 2, words))
        return false;
    values.clear();
    values.reserve(words.size() / 2);
    for (std::size_t at = 0; at + 1 < words.size(); at += 2)
    {
        const std::uint32_t first = words[at];
        const std::uint32_t second = words[at + 1];
        values.push_back(littleEndian ? (second << 16) | first : (first << 16) | second);
    }
    return true;
}

// Common path of both readRegister overloads, which differ in how many bytes they allow. Contents
// shorter than the limit are zero-extended, longer ones are refused instead of cut, and `value`
// changes only on success.
bool GdbClient::readRegisterValue(unsigned int number, unsigned long& value, unsigned long maxBytes)
{
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel))
        return false;
    std::vector<std::uint8_t> bytes;
    if (!channel->readRegister(number, bytes))
        return false;
    // A 64-bit value holds no more than 8 bytes, whatever the caller allows.
    if (bytes.size() > std::min(maxBytes, kMaxRegisterBytes))
    {
        lastError = (boost::format("Register 0x%1$x holds %2% bytes, more than the %3% read.") % number %
                     bytes.size() % maxBytes)
                        .str();
        return false;
    }
    unsigned long assembled = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        // Bytes are taken from the most significant down, so a little-endian register is walked
        // from its end: 78 56 34 12 gives 0x12345678.
        const std::uint8_t byte = littleEndian ? bytes[bytes.size() - 1 - i] : bytes[i];
        assembled = (assembled << 8) | byte;
    }
    value = assembled;
    return true;
}

bool GdbClient::readRegister(unsigned int number, unsigned int& value)
{
    unsigned long wide = 0;
    if (!readRegisterValue(number, wide, 4))
        return false;
    // Nothing is lost in the narrowing, because more than 4 bytes have already been refused.
    value = static_cast<unsigned int>(wide & 0xFFFFFFFFul);
    return true;
}

bool GdbClient::readRegister(unsigned int number, unsigned long& value)
{
    return readRegisterValue(number, value, 8);
}

// Sends the low `count` bytes of `value`; higher ones are dropped without an error, so the caller
// has to pass the register's real width.
bool GdbClient::writeRegister(unsigned int number, unsigned long value, unsigned int count)
{
    if (count < 1 || count > kMaxRegisterBytes)
    {
        lastError = (boost::format("A register write takes 1 to 8 bytes, not %1%.") % count).str();
        return false;
    }
    boost::shared_ptr<GdbInstructions> channel;
    if (!getInstructionsChannel(channel))
        return false;
    std::vector<std::uint8_t> bytes(count);
    for (unsigned int i = 0; i < count; ++i)
    {
        // For 4 bytes the shifts run 0, 8, 16, 24 when little-endian and 24, 16, 8, 0 when
        // big-endian.
        const unsigned int shift = 8 * (littleEndian ? i : count - 1 - i);
        bytes[i] = static_cast<std::uint8_t>((value >> shift) & 0xFF);
    }
    return channel->writeRegister(number, bytes);
}

bool GdbClient::writeRegister(unsigned int number, unsigned int value)
{
    return writeRegister(number, static_cast<unsigned long>(value), 4);
}

// Loads the target description on first use. The flag is set even if loading failed, so a server
// without a description is not asked again at each call and the map simply stays empty.
const std::map<std::string, unsigned int>& GdbClient::getRegisterMap()
{
    if (!mRegisterMapLoaded)
    {
        loadRegisterMap();
        mRegisterMapLoaded = true;
    }
    return mRegisterNumbers;
}

// Shares the lazy load with getRegisterMap, so either may be called first. 0 means that the
// description gave no usable size for this number.
unsigned int GdbClient::getRegisterBits(unsigned int number)
{
    if (!mRegisterMapLoaded)
    {
        loadRegisterMap();
        mRegisterMapLoaded = true;
    }
    const auto found = mRegisterBits.find(number);
    return found == mRegisterBits.end() ? 0 : found->second;
}

void GdbClient::loadRegisterMap()
{
    std::string xml;
    if (!readTargetDescription(xml))
        return;
    try
    {
        // The nodes and attribute texts used below live in this document, so names are copied into
        // the map before it goes out of scope.
        const XmlDocument document(xml);
        const rapidxml::xml_node<char>* target = document.topElement("target");
        if (!target)
            return;
        for (auto* feature = target->first_node("feature"); feature; feature = feature->next_sibling("feature"))
        {
            for (auto* reg = feature->first_node("reg"); reg; reg = reg->next_sibling("reg"))
            {
                const auto* name = reg->first_attribute("name");
                const auto* regnum = reg->first_attribute("regnum");
                unsigned int number = 0;
                // An entry without a name or a readable number is skipped alone; the rest of the
                // feature is still read.
                if (!name || !regnum || !registerNumber(regnum->value(), number))
                    continue;
                mRegisterNumbers[name->value()] = number;
                if (const auto* bitsize = reg->first_attribute("bitsize"))
                {
                    // The lookup creates a 0 entry and registerNumber leaves it alone on
                    // unreadable text, so a bad size reads as unknown.
                    unsigned int& bits = mRegisterBits[number];
                    registerNumber(bitsize->value(), bits);
                }
            }
        }
    }
    catch (const std::exception& error)
    {
        Logging() << "Unable to parse the target description: " << error.what();
    }
}
