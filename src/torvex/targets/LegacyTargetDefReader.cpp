/*
 * Builds Lua source text from a legacy `raz-data` XML description and keeps the target name and
 * boot record found on the way. A load makes a new data object, whose parse writes the top-level
 * loader and then the next-level ones to one stream; that stream becomes the script when both
 * succeed. The order is fixed, because the later lines copy fields from the Lua local `downloader`
 * that the first part declares. Values enter the Lua text either unquoted after a check or quoted
 * through luaStringLiteral. A failure stores its message through fail and travels up as false.
 */
#include "torvex/targets/LegacyTargetDefReader.h"

#include "torvex/targets/LegacyTargetDefReaderData.h"
#include "image/XmlParse.h"
#include "torvex/targets/LegacyValues.h"
#include "utils/LuaLiteral.h"

#include <boost/filesystem/operations.hpp>

#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

namespace fs = boost::filesystem;
using Node = rapidxml::xml_node<char>;

// "a.b.Name" -> "Name"; a name without a dot stays whole.
std::string shortClassName(const std::string& className)
{
    // With no dot the whole name is returned; with a trailing dot, as in "a.b.", the result is
    // empty, which parseNextLevelLoaders treats as no boot class.
    const size_t dot = className.rfind('.');
    return dot == std::string::npos ? className : className.substr(dot + 1);
}

std::string newLoaderCall(const std::string& className, const std::string& mode)
{
    // The class name is quoted but `mode` goes in as it stands, so it must already be a checked
    // Lua value: class "Loader" with mode "1" gives db:newLoader("JAVA.Loader", 1).
    return "db:newLoader(" + luaStringLiteral("JAVA." + className) + ", " + mode + ")";
}

bool isHexPiece(const std::string& piece)
{
    // Gives allHexDigits the plain function form that listText takes as its check.
    return legacy::allHexDigits(piece);
}

// The ";" list of `element` as the inside of a Lua table: each piece checked, `prefix` in front of it.
bool listText(const Node* element, bool (*pieceValid)(const std::string&), const std::string& prefix,
              std::string& text)
{
    // With prefix "0x", "1000;;2F" becomes "0x1000, 0x2F", as splitList drops the empty piece. An
    // empty list succeeds with empty text, which callers wrap as "{}". After a refusal `text`
    // holds the pieces accepted so far and must not be used.
    text.clear();
    for (const std::string& piece : legacy::splitList(xmlnode::text(element)))
    {
        if (!pieceValid(piece))
            return false;
        if (!text.empty())
            text += ", ";
        text += prefix + piece;
    }
    return true;
}

// The boot file's image type from its first line that holds a character: "hex" when that line, trimmed,
// begins with ":", else "tiboot" (also when it cannot be read). Only regular files are read, so a device
// or a pipe named by a package cannot stall the parse.
std::string bootFileType(const fs::path& path, const fs::file_status& status)
{
    // The status comes from the caller, so the file type is settled before the file is opened.
    if (!fs::is_regular_file(status))
        return "tiboot";
    std::ifstream file(path.string());
    // Starting from a newline lets the loop run at least once and pass over empty lines. It ends
    // on the first other character or on a failed read, which the next check tells apart.
    char c = '\n';
    while (file.get(c) && c == '\n')
    {
    }
    if (!file)
        return "tiboot";
    // The trim stops at the line's end, so a first line of blanks alone gives "tiboot" even if the
    // next one begins with ":". For a file starting with an empty line and then "  :10", the two
    // blanks are skipped and the result is "hex".
    while (c != '\n' && std::isspace(static_cast<unsigned char>(c)))
    {
        if (!file.get(c))
            return "tiboot";
    }
    return c == ':' ? "hex" : "tiboot";
}

} // namespace

// Constructor and destructor are defined here because the header only declares
// LegacyTargetDefReaderData, and the unique_ptr needs the complete type to delete it.
LegacyTargetDefReader::LegacyTargetDefReader() = default;
LegacyTargetDefReader::~LegacyTargetDefReader() = default;

bool LegacyTargetDefReader::load(std::string xml)
{
    // A new object for each load matters beyond clearing old results: writeBootRecord appends to
    // mBootWords and counts on finding it empty.
    mData = std::make_unique<LegacyTargetDefReaderData>();
    if (mData->parse(std::move(xml)))
        return true;
    // The data object keeps the bare reason; the common prefix is added here, once.
    mLastError = legacy::kLoadFailurePrefix + mData->mLastError;
    return false;
}

std::string LegacyTargetDefReader::getTargetName() const
{
    return mData ? mData->mTargetName : std::string();
}

std::string LegacyTargetDefReader::getTargetDefScript() const
{
    return mData ? mData->getTargetDefScript() : std::string();
}

bool LegacyTargetDefReader::getBootRecord(BootRecord& record) const
{
    return mData && mData->getBootRecord(record);
}

bool LegacyTargetDefReaderData::getBootRecord(LegacyTargetDefReader::BootRecord& record) const
{
    // The words decide, not the address: a record of "8000" alone sets mBootAddress but still
    // reports no boot record.
    if (mBootWords.empty())
        return false;
    record = {mBootAddress, mBootWords};
    return true;
}

bool LegacyTargetDefReaderData::fail(std::string message)
{
    // Returns false so that callers can store the reason and leave in one statement.
    mLastError = std::move(message);
    return false;
}

bool LegacyTargetDefReaderData::parse(std::string xml)
{
    try
    {
        // The document is local to this block, and so are the node pointers taken from it. What
        // must outlive the parse is copied into strings and numbers.
        XmlDocument document(std::move(xml));
        const Node* razData = document.topElement("raz-data");
        if (razData == nullptr)
            return fail("No raz data found");
        const Node* target = xmlnode::child(razData, "target");
        if (target == nullptr)
            return fail("target field missing");
        // Set before the loaders are parsed, so a failed parse can leave a target name behind
        // while mScript stays empty.
        mTargetName = xmlnode::text(target);

        std::ostringstream lines;
        // Top level first: the next-level lines read fields of `downloader`, which must be
        // declared earlier in the same Lua chunk. A failure in either part discards the lines
        // collected so far.
        if (!parseTopLevelLoader(razData, lines) || !parseNextLevelLoaders(razData, lines))
            return false;
        mScript = lines.str();
        return true;
    }
    catch (const std::exception& error)
    {
        // XML errors and other standard exceptions become an ordinary failure here, so load
        // reports them through its return value.
        return fail(std::string("Exception caught: ") + error.what());
    }
}

bool LegacyTargetDefReaderData::findProtocol(const Node* razData, const Node*& targetConf, const Node*& protocol)
{
    // The outputs are filled in document order as the search goes down, so after a failure the
    // later ones keep the values the caller gave them.
    targetConf = xmlnode::child(razData, "targetconf");
    if (targetConf == nullptr)
        return fail("targetconf data missing");
    const Node* protocols = xmlnode::child(targetConf, "protocols");
    if (protocols == nullptr)
        return fail("No protocols section.");
    protocol = xmlnode::child(protocols, "protocol");
    if (protocol == nullptr)
        return fail("No protocol section.");
    return true;
}

bool LegacyTargetDefReaderData::expressionValue(const Node* element, std::string& value)
{
    // The text will stand unquoted in the script, so anything that is not a plain literal, such as
    // a name or a call, is refused here. An empty text passes, and callers that must leave the
    // line out test for it.
    value = xmlnode::text(element);
    if (value.empty() || legacy::isLuaLiteral(value))
        return true;
    return fail(legacy::invalidValueMessage(element->name()));
}

bool LegacyTargetDefReaderData::loaderMode(const Node* protocol, std::string& mode)
{
    // The default is replaced only when a `mode` element exists.
    mode = "0";
    const Node* element = xmlnode::child(protocol, "mode");
    return element == nullptr || expressionValue(element, mode);
}

bool LegacyTargetDefReaderData::parseTopLevelLoader(const Node* razData, std::ostream& lines)
{
    const Node* targetConf = nullptr;
    const Node* protocol = nullptr;
    if (!findProtocol(razData, targetConf, protocol))
        return false;
    const Node* loadClass = xmlnode::child(protocol, "loadclass");
    if (loadClass == nullptr)
        return fail("No loadclass section.");

    // One scratch string serves the optional fields below; the helpers overwrite it on each use.
    std::string value;
    if (const Node* timing = xmlnode::child(targetConf, "extendedtiming"))
    {
        if (!expressionValue(timing, value))
            return false;
        if (!value.empty())
            lines << "  target:addGlobalData(\"extended_timing\", " << value << ")\n";
    }

    std::string mode;
    if (!loaderMode(protocol, mode))
        return false;
    // The class is cut to its last part before "JAVA." goes in front, so "a.b.Loader" ends up as
    // "JAVA.Loader".
    lines << "  local downloader = " << newLoaderCall(shortClassName(xmlnode::text(loadClass)), mode) << "\n";

    const Node* port = xmlnode::child(protocol, "port");
    if (port == nullptr)
        return fail("No port entry.");
    // The port is free text rather than a number, so it is escaped as a string literal instead of
    // being checked.
    lines << "  target:addGlobalData(\"com_if\", " << luaStringLiteral(xmlnode::text(port)) << ")\n";

    if (const Node* loadBaud = xmlnode::child(protocol, "loadbaud"))
    {
        // Items keep their own numeral form: "9600;115200" gives {9600, 115200}.
        if (!listText(loadBaud, legacy::isLuaLiteral, "", value))
            return fail(legacy::invalidValueMessage("loadbaud"));
        lines << "  downloader[\"loadbaud\"] = {" << value << "}\n";
    }
    if (const Node* loadNode = xmlnode::child(protocol, "loadnode"))
    {
        // An empty `loadnode` writes no line, and the loader's field is left alone.
        if (!expressionValue(loadNode, value))
            return false;
        if (!value.empty())
            lines << "  downloader[\"loadnode\"] = " << value << "\n";
    }
    if (const Node* emuBuf = xmlnode::child(protocol, "emubuf"))
    {
        // Pieces must come without "0x", since "x" is no hexadecimal digit and the prefix is added
        // here: "1000;2F" gives {0x1000, 0x2F}.
        if (!listText(emuBuf, isHexPiece, "0x", value))
            return fail(legacy::invalidValueMessage("emubuf"));
        lines << "  downloader[\"emubuf\"] = {" << value << "}\n";
    }
    for (const char* field : {"loadpingspace", "loadtxdelay", "loadtxspace"})
    {
        if (const Node* element = xmlnode::child(protocol, field))
        {
            if (!expressionValue(element, value))
                return false;
            lines << "  downloader[\"" << field << "\"] = " << value << "\n";
        }
    }
    // `imgstart` wins over `baddr`. Both feed the same Lua field, and the error message names the
    // element that was really read.
    const Node* imageStart = xmlnode::child(protocol, "imgstart");
    if (imageStart == nullptr)
        imageStart = xmlnode::child(protocol, "baddr");
    if (imageStart != nullptr)
    {
        value = xmlnode::text(imageStart);
        if (!legacy::allHexDigits(value))
            return fail(legacy::invalidValueMessage(imageStart->name()));
        lines << "  downloader[\"imgstart\"] = 0x" << value << "\n";
    }

    // The addresses become quoted strings, not Lua numbers: a TA of "10" is stored as "0x10".
    // Escaping makes a digit check unnecessary for the script to stay well formed.
    const std::string targetAddress = xmlnode::text(xmlnode::child(razData, "TA"));
    if (!targetAddress.empty())
        lines << "  target:addGlobalData(\"target_address\", " << luaStringLiteral("0x" + targetAddress) << ")\n";
    const std::string sourceAddress = xmlnode::text(xmlnode::child(razData, "SA"));
    if (!sourceAddress.empty())
        lines << "  target:addGlobalData(\"source_address\", " << luaStringLiteral("0x" + sourceAddress) << ")\n";
    const std::string sid = xmlnode::text(xmlnode::child(razData, "SID"));
    if (!sid.empty())
    {
        // Written unquoted, unlike the two addresses above, so it has to consist of digits.
        if (!legacy::allDecimalDigits(sid))
            return fail(legacy::invalidValueMessage("SID"));
        lines << "  downloader[\"sid\"] = " << sid << "\n";
    }
    const std::string baud = xmlnode::text(xmlnode::child(razData, "baud"));
    if (!baud.empty())
        lines << "  target:addGlobalData(\"baudrate\", " << luaStringLiteral(baud) << ")\n";

    // `downloader` is a Lua local of the whole chunk and stays visible to the lines
    // parseNextLevelLoaders adds.
    lines << "  target:addTopLevelLoader(downloader)\n";
    return true;
}

bool LegacyTargetDefReaderData::parseNextLevelLoaders(const Node* razData, std::ostream& lines)
{
    // The nodes are looked up again, so the two parse steps share nothing in C++ but the stream
    // and the members.
    const Node* targetConf = nullptr;
    const Node* protocol = nullptr;
    if (!findProtocol(razData, targetConf, protocol))
        return false;

    // Either element asks for a secondary loader, but the image line below needs `loadsblfile`;
    // `loadsblfiledata` alone gives a loader without that field.
    const Node* sblFile = xmlnode::child(protocol, "loadsblfile");
    if (sblFile != nullptr || xmlnode::child(protocol, "loadsblfiledata") != nullptr)
    {
        const Node* loadClass = xmlnode::child(protocol, "loadclass");
        if (loadClass == nullptr)
            return fail("No loadclass section.");
        lines << "  -- secondary bootloader\n";
        // The secondary loader takes the top-level loader's class but a fixed mode of 1 in place
        // of the protocol's `mode`.
        lines << "  local downloaderSbl = " << newLoaderCall(shortClassName(xmlnode::text(loadClass)), "1") << "\n";
        // The copies are made by Lua when the script runs, so no value is parsed twice here.
        for (const char* field :
             {"loadbaud", "emubuf", "loadpingspace", "loadtxdelay", "loadtxspace", "loadnode", "imgstart"})
            lines << "  downloaderSbl[\"" << field << "\"] = downloader[\"" << field << "\"]\n";
        if (sblFile != nullptr)
            lines << "  downloaderSbl[\"image\"] = {type = \"hex\", file = " << luaStringLiteral(xmlnode::text(sblFile))
                  << "}\n";
        lines << "  target:addNextLevelLoader(downloaderSbl)\n";
    }

    // The name is shortened before the comparison, so "a.b.BootLoaderVoid" also means that there
    // is no primary loader. That is a success, with nothing more written.
    const std::string bootClass = shortClassName(xmlnode::text(xmlnode::child(protocol, "bootclass")));
    if (bootClass.empty() || bootClass == "BootLoaderVoid")
        return true;
    return writePrimaryBootLoader(razData, protocol, bootClass, lines);
}

bool LegacyTargetDefReaderData::writePrimaryBootLoader(const Node* razData, const Node* protocol,
                                                       const std::string& bootClass, std::ostream& lines)
{
    // Unlike the secondary loader, this one uses the protocol's own `mode`.
    std::string mode;
    if (!loaderMode(protocol, mode))
        return false;
    lines << "  -- primary bootloader\n";
    lines << "  local bootloader = " << newLoaderCall(bootClass, mode) << "\n";
    lines << "  bootloader[\"emubuf\"] = downloader[\"emubuf\"]\n";

    std::string value;
    if (const Node* bootBaud = xmlnode::child(protocol, "bootbaud"))
    {
        if (!expressionValue(bootBaud, value))
            return false;
        lines << "  bootloader[\"bootbaud\"] = " << value << "\n";
    }
    if (const Node* bootRecord = xmlnode::child(protocol, "bootrecord"))
    {
        // Besides writing its line, this fills the members that getBootRecord hands out.
        if (!writeBootRecord(bootRecord, lines))
            return false;
    }
    for (const char* field : {"boottxdelay", "boottxburst"})
    {
        if (const Node* element = xmlnode::child(protocol, field))
        {
            if (!expressionValue(element, value))
                return false;
            lines << "  bootloader[\"" << field << "\"] = " << value << "\n";
        }
    }
    const std::string sid = xmlnode::text(xmlnode::child(razData, "SID"));
    if (!sid.empty())
    {
        if (!legacy::allDecimalDigits(sid))
            return fail(legacy::invalidValueMessage("SID"));
        lines << "  downloader[\"sid\"] = 0x" << sid << "\n";
    }

    if (const Node* bootFile = xmlnode::child(protocol, "bootfile"))
    {
        const std::string path = xmlnode::text(bootFile);
        boost::system::error_code error;
        // The overload with an error code reports trouble through the status type instead of
        // throwing, which lets a missing file and one that cannot be examined have separate
        // messages.
        const fs::file_status status = fs::status(path, error);
        if (status.type() == fs::file_not_found)
            return fail("Bootfile not found.");
        if (status.type() == fs::status_error)
            return fail("Bootfile cannot be examined: " + error.message());
        // The script carries the path, not the contents; the file is opened here just to choose
        // the type.
        lines << "  bootloader[\"image\"] = {type = \"" << bootFileType(path, status) << "\", file = "
              << luaStringLiteral(path) << "}\n";
    }
    lines << "  target:addNextLevelLoader(bootloader)\n";
    return true;
}

bool LegacyTargetDefReaderData::writeBootRecord(const Node* bootRecord, std::ostream& lines)
{
    std::string listed;
    // The whole list is checked before any number is stored, so a bad piece leaves the boot record
    // members untouched.
    if (!listText(bootRecord, isHexPiece, "0x", listed))
        return fail(legacy::invalidValueMessage("bootrecord"));
    bool first = true;
    for (const std::string& piece : legacy::splitList(xmlnode::text(bootRecord)))
    {
        // The first piece is the address and the rest are words: "8000;12;ABCD" gives address
        // 0x8000 and words 0x12 and 0xABCD. A piece above 0xFFFF is stored as 0xFFFF, so the cast
        // cannot cut off bits.
        if (first)
            mBootAddress = legacy::readHexNumber(piece);
        else
            mBootWords.push_back(static_cast<uint16_t>(legacy::readHexNumber(piece, UINT16_MAX)));
        first = false;
    }
    lines << "  bootloader[\"bootrecord\"] = {" << listed << "}\n";
    return true;
}
