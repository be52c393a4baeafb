// The target description: its register table, single registers and the register block through the port,
// and the description and memory map served to the debugger in qXfer windows.
#include "gdb/server/GdbServerCommands.h"

#include "image/XmlParse.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

namespace
{

// A 64-bit register numbered above 0xFFFF has no port register of its own: its value lies in two
// 32-bit port registers. Taking this base off its number gives the low word, and kPairedHighOffset
// more gives the high word, so 0x10004 stands for port registers 4 and 8.
constexpr std::uint32_t kPairedRegisterBase = 0x10000;
constexpr std::uint32_t kPairedHighOffset = 4;

// In both qXfer patterns the first group is the annex, which stops at the first colon and may be
// empty, and the second is the window that serveXfer takes apart. They are used with regex_match,
// so the whole packet must fit.
const boost::regex kFeaturesPattern("qXfer:features:read:([^:]*):(.+)");
const boost::regex kMemoryMapPattern("qXfer:memory-map:read:([^:]*):(.+)");
const boost::regex kWindowPattern("([0-9a-fA-F]+),([0-9a-fA-F]+)");
const boost::regex kReadRegisterPattern("p([0-9a-fA-F]+)");
const boost::regex kWriteRegisterPattern("P([0-9a-fA-F]+)=([0-9a-fA-F]+)");

// A whole decimal attribute with an optional sign, within 64 bits; false for anything else.
bool parseDecimal(const char* text, long long& value)
{
    // strtoll skips leading white space by itself, so the first character is checked here to keep
    // such text out. The digits and the end of the text are judged after the conversion.
    if (*text == '\0' || *text == ' ' || (*text < '0' && *text != '+' && *text != '-') || *text > '9')
        return false;
    char* end = nullptr;
    // strtoll signals a value beyond 64 bits only through errno and does not clear it on success,
    // so an old error would otherwise refuse a good number.
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' && end != text && (end[-1] >= '0' && end[-1] <= '9');
}

bool attributeNumber(rapidxml::xml_node<char>* reg, const char* name, long long minimum, long long maximum,
                     long long& value)
{
    // A missing attribute gives the same false as a malformed or out-of-range one, so the caller
    // can skip the register on a single test.
    const auto* attribute = reg->first_attribute(name);
    return attribute && parseDecimal(attribute->value(), value) && value >= minimum && value <= maximum;
}

// Decodes 2 * bytes digits, least significant byte first; false on a digit that is not hexadecimal.
bool decodeRegisterDigits(const std::string& digits, std::size_t offset, std::uint32_t bytes, std::uint64_t& value)
{
    // The offset must lie within the digits, because substr throws beyond the end. Both callers
    // compare the length with the register widths before they come here.
    std::string raw;
    if (!GdbServerCommands::hexDecode(digits.substr(offset, 2 * bytes), raw))
        return false;
    value = 0;
    // The bytes are in text order, and walking them from the last to the first leaves the first
    // pair in the low byte: "78563412" becomes 0x12345678.
    for (std::size_t i = raw.size(); i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(raw[i]);
    return true;
}

// The protocol's binary escape for the bytes that frame, escape or repeat in a reply.
void appendEscaped(std::string& reply, const std::string& chunk)
{
    for (const char byte : chunk)
    {
        if (byte == '#' || byte == '$' || byte == '}' || byte == '*')
        {
            // The receiver undoes this by dropping the brace and flipping the same bit again, so
            // '#' (0x23) travels as '}' followed by 0x03. The brace itself must be escaped too, or
            // it would be taken for the start of an escape.
            reply.push_back('}');
            reply.push_back(static_cast<char>(byte ^ 0x20));
        }
        else
            reply.push_back(byte);
    }
}

} // namespace

void GdbServerCommands::setTargetMetadata(const std::string& targetDescription, const std::string& memoryMap,
                                          const std::string& targetName, const std::string& configurationName,
                                          const std::vector<unsigned short>& trapInstruction,
                                          int configuredHardwareBreakpoints)
{
    mTargetDescription = targetDescription;
    mMemoryMap = memoryMap;
    mTargetName = targetName;
    mConfigurationName = configurationName;
    mTrapInstruction = trapInstruction;
    mConfiguredHardwareBreakpoints = configuredHardwareBreakpoints;
    // This must come after the assignments, since parsing reads mTargetDescription and rebuilds
    // the register tables from it.
    parseTargetDescription();
}

// Rebuilds the register tables from nothing, so entries of an earlier description never survive.
// Without a description they stay empty: readAllRegisters then returns an empty block, G gets an
// empty reply, and single registers count as four bytes wide.
void GdbServerCommands::parseTargetDescription()
{
    mRegisters.clear();
    mRegisterWidths.clear();
    mPairedRegisters.clear();
    mPcRegister = -1;
    if (mTargetDescription.empty())
        return;
    try
    {
        // XmlDocument skips a byte-order mark and refuses nesting too deep for the parser's recursion.
        XmlDocument document(mTargetDescription);
        auto* target = document.topElement("target");
        if (!target)
        {
            log("The target description has no <target> element.");
            return;
        }
        for (auto* feature = target->first_node("feature"); feature; feature = feature->next_sibling("feature"))
        {
            for (auto* reg = feature->first_node("reg"); reg; reg = reg->next_sibling("reg"))
            {
                const auto* name = reg->first_attribute("name");
                long long regnum = 0;
                long long bitsize = 0;
                // One unusable entry is passed over and the rest of the table is still built. The
                // regnum range also admits negative numbers, which the cast below wraps modulo
                // 2^32, so -1 becomes 0xFFFFFFFF.
                if (!name || !attributeNumber(reg, "regnum", -static_cast<long long>(UINT_MAX), UINT_MAX, regnum) ||
                    !attributeNumber(reg, "bitsize", INT_MIN, INT_MAX, bitsize))
                    continue;
                const auto number = static_cast<std::uint32_t>(regnum);
                // Paired registers are kept apart from mRegisters, so this entry adds nothing to
                // the block that g and G transfer. It is reached only singly, by its number.
                if (bitsize == 64 && number > 0xFFFF)
                {
                    mPairedRegisters[number] = name->value();
                    continue;
                }
                // The first entry for a number wins, because a second one would put the register
                // into the block twice. A 64-bit register numbered 0xFFFF or below is dropped
                // here, as is each width other than 16 or 32 bits.
                if ((bitsize != 16 && bitsize != 32) || mRegisterWidths.count(number))
                    continue;
                const auto bytes = static_cast<std::uint32_t>(bitsize / 8);
                mRegisters.push_back({number, name->value(), bytes});
                mRegisterWidths[number] = bytes;
                if (std::string(name->value()) == "PC")
                    mPcRegister = static_cast<int>(number);
            }
        }
    }
    catch (const std::exception& error)
    {
        // The failure may come after some registers were stored, so everything is cleared again
        // and a description counts either as a whole or not at all.
        mRegisters.clear();
        mRegisterWidths.clear();
        mPairedRegisters.clear();
        mPcRegister = -1;
        log(std::string("Unable to parse the target description: ") + error.what());
        return;
    }
    // The register block is laid out by ascending number, whatever the order in the document.
    // readAllRegisters and writeAllRegisters both walk this vector, so they agree on where each
    // register lies.
    std::sort(mRegisters.begin(), mRegisters.end(),
              [](const TargetRegister& a, const TargetRegister& b) { return a.regnum < b.regnum; });
}

// The width in bytes, with pairs looked up first. A number the description does not list counts as
// four bytes, so p and P also work for it.
int GdbServerCommands::registerBytes(std::uint32_t regnum) const
{
    if (mPairedRegisters.count(regnum))
        return 8;
    const auto width = mRegisterWidths.find(regnum);
    return width == mRegisterWidths.end() ? 4 : static_cast<int>(width->second);
}

// Leaves value untouched on failure. A pair counts as read only when both of its words were read.
bool GdbServerCommands::readRegisterValue(std::uint32_t regnum, std::uint64_t& value)
{
    if (!mPort)
        return false;
    if (mPairedRegisters.count(regnum))
    {
        unsigned int low = 0;
        unsigned int high = 0;
        const auto lowNumber = regnum - kPairedRegisterBase;
        if (!mPort->readRegister(lowNumber, &low) || !mPort->readRegister(lowNumber + kPairedHighOffset, &high))
            return false;
        // The high word is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 0x11223344 and low 0x55667788 give 0x1122334455667788.
        value = (std::uint64_t{high} << 32) | low;
        return true;
    }
    unsigned int single = 0;
    if (!mPort->readRegister(regnum, &single))
        return false;
    value = single;
    return true;
}

bool GdbServerCommands::writeRegisterValue(std::uint32_t regnum, std::uint64_t value)
{
    if (!mPort)
        return false;
    if (mPairedRegisters.count(regnum))
    {
        // The low word goes first, and the && keeps the high word from being sent when the low one
        // is refused. The first cast keeps the lower 32 bits of the value.
        const auto lowNumber = regnum - kPairedRegisterBase;
        return mPort->writeRegister(lowNumber, static_cast<unsigned int>(value)) &&
               mPort->writeRegister(lowNumber + kPairedHighOffset, static_cast<unsigned int>(value >> 32));
    }
    return mPort->writeRegister(regnum, static_cast<unsigned int>(value));
}

// The counterpart of decodeRegisterDigits, least significant byte first: 0x1234 in two bytes gives
// "3412". The mask keeps appendByte on its two-digit path, so the text grows by exactly 2 * bytes
// digits.
void GdbServerCommands::appendRegister(std::string& text, std::uint64_t value, std::uint32_t bytes)
{
    for (std::uint32_t i = 0; i < bytes; ++i)
        appendByte(text, static_cast<std::uint32_t>((value >> (8 * i)) & 0xFF));
}

std::string GdbServerCommands::readAllRegisters()
{
    std::string block;
    for (const auto& reg : mRegisters)
    {
        std::uint64_t value = 0;
        if (!readRegisterValue(reg.regnum, value))
        {
            // A register left out would shift all those behind it in the block, so one failed read
            // replaces the whole reply with an error.
            logEmulatorError((boost::format("Reading register %1% failed") % reg.name).str());
            return "E01";
        }
        appendRegister(block, value, reg.bytes);
    }
    return block;
}

// Takes the layout that readAllRegisters produces. Registers are decoded and written one by one in
// table order, so false does not tell the caller that nothing was written.
bool GdbServerCommands::writeAllRegisters(const std::string& hex)
{
    if (mRegisters.empty())
        return hex.empty();
    // The exact length is settled before the first write, which also keeps each later offset
    // inside the text. Widths of 4, 4 and 2 bytes need 8 + 8 + 4 = 20 digits.
    std::size_t digits = 0;
    for (const auto& reg : mRegisters)
        digits += 2 * reg.bytes;
    if (hex.size() != digits)
        return false;
    std::size_t offset = 0;
    for (const auto& reg : mRegisters)
    {
        std::uint64_t value = 0;
        if (!decodeRegisterDigits(hex, offset, reg.bytes, value))
            return false;
        offset += 2 * reg.bytes;
        if (!writeRegisterValue(reg.regnum, value))
        {
            logEmulatorError((boost::format("Writing register %1% failed") % reg.name).str());
            return false;
        }
    }
    return true;
}

std::string GdbServerCommands::answerWriteAllRegisters(const std::string& packet)
{
    // An empty reply tells the debugger that the packet is not supported, which fits a server
    // without a register table.
    if (mRegisters.empty())
        return "";
    if (mPort && mPort->getState() == EmuPort::StateError)
    {
        log("G refused: the target is in an error state.");
        return "E01";
    }
    // The trap is settled before any register is written. Failing to do so refuses the packet
    // here, while answerWriteRegister only logs it and goes on.
    if (!settleTrapHalt())
    {
        log("G refused: the trap the CPU stopped on could not be settled.");
        return "E01";
    }
    // The first character is the packet letter G, and everything after it is register data.
    return writeAllRegisters(packet.substr(1)) ? "OK" : "E01";
}

std::string GdbServerCommands::answerReadRegister(const std::string& packet)
{
    boost::smatch match;
    std::uint32_t regnum = 0;
    if (!boost::regex_match(packet, match, kReadRegisterPattern))
        return "E01";
    std::uint64_t value = 0;
    // The pattern accepts any number of digits, so parseHex has to refuse numbers beyond 32 bits.
    // mLittleEndian is required because appendRegister only produces the least significant byte
    // first.
    if (!parseHex(match[1], regnum) || !mLittleEndian || !readRegisterValue(regnum, value))
    {
        log("p command failed.");
        return "E01";
    }
    std::string text;
    appendRegister(text, value, static_cast<std::uint32_t>(registerBytes(regnum)));
    return text;
}

std::string GdbServerCommands::answerWriteRegister(const std::string& packet)
{
    boost::smatch match;
    if (!boost::regex_match(packet, match, kWriteRegisterPattern))
        return "E01";
    std::uint32_t regnum = 0;
    const std::string digits = match[2];
    // The lambda gathers every reason for refusal into one result, so each of them ends in the
    // same final log line and E01, after its own more exact message if it has one.
    const bool accepted = [&]
    {
        if (!parseHex(match[1], regnum) || !mLittleEndian)
            return false;
        if (mPort && mPort->getState() == EmuPort::StateError)
        {
            log("P refused: the target is in an error state.");
            return false;
        }
        if (!settleTrapHalt())
            log("The CPU stopped on a trap may skip its first instruction when resumed.");
        const auto bytes = static_cast<std::uint32_t>(registerBytes(regnum));
        // The value must have exactly the register's width: a two-byte register takes four digits,
        // and eight are refused rather than cut. The check also makes sure that
        // decodeRegisterDigits finds all the digits it needs.
        if (digits.size() != 2 * bytes)
        {
            log((boost::format("P refused: register %1$x takes %2% bytes, the value has %3% hex digits.") % regnum %
                 bytes % digits.size())
                    .str());
            return false;
        }
        std::uint64_t value = 0;
        return decodeRegisterDigits(digits, 0, bytes, value) && writeRegisterValue(regnum, value);
    }();
    if (accepted)
        return "OK";
    log("P command failed.");
    return "E01";
}

std::string GdbServerCommands::answerFeatures(const std::string& packet)
{
    boost::smatch match;
    if (!boost::regex_match(packet, match, kFeaturesPattern))
        return "E01";
    if (match[1] != "target.xml")
        return "E00";
    std::string document;
    // A description from the port takes precedence over the configured one, which serves when the
    // port has none or gives an empty one. The register table is parsed from mTargetDescription
    // alone.
    if (!mPort || !mPort->getInfo("target.xml", document) || document.empty())
        document = mTargetDescription;
    if (document.empty())
        return "E01";
    return serveXfer(document, match[2]);
}

std::string GdbServerCommands::answerMemoryMap(const std::string& packet)
{
    boost::smatch match;
    if (!boost::regex_match(packet, match, kMemoryMapPattern) || mMemoryMap.empty())
        return "E01";
    return serveXfer(mMemoryMap, match[2]);
}

// Answers one "offset,length" window, both in hexadecimal. The reply starts with 'm' when more
// follows and with 'l' when the document ends here, and the debugger asks on with higher offsets
// until it sees 'l'.
std::string GdbServerCommands::serveXfer(const std::string& document, const std::string& window)
{
    boost::smatch match;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    if (!boost::regex_match(window, match, kWindowPattern) || !parseHex(match[1], offset) ||
        !parseHex(match[2], length))
        return "E01";
    static const char* const kWhitespace = " \t\n\v\f\r";
    const auto first = document.find_first_not_of(kWhitespace);
    // Blanks at both ends are cut before the window is applied, so offsets count from the first
    // visible character. This is repeated identically for each window, which keeps successive
    // windows aligned. A document of blanks alone becomes empty and answers "l".
    const std::string trimmed =
        first == std::string::npos ? std::string() : document.substr(first, document.find_last_not_of(kWhitespace) + 1 - first);
    // This also keeps the subtraction below from wrapping around.
    if (offset >= trimmed.size())
        return "l";
    // The length counts document bytes before escaping, so the reply can be longer. With ten
    // characters, window 4,4 yields 'm' and characters 4 to 7, while window 8,4 yields 'l' and the
    // last two.
    const std::size_t count = std::min<std::size_t>(length, trimmed.size() - offset);
    std::string reply(1, offset + count < trimmed.size() ? 'm' : 'l');
    appendEscaped(reply, trimmed.substr(offset, count));
    return reply;
}
