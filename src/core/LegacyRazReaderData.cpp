/*
 * Converts a "raz-data" XML document into a ProgData image with nested loader stages, generating a
 * Lua chip script and a Lua target script on the way. parse guards parseDocument, which does the
 * work in a fixed order: header fields and target configuration, chip script, stages, CRC record,
 * boot record, target script, notes. One definition reader runs both scripts, the chip script
 * first, because the target script refers to the chip by name. The JSON it returns drives the CRC
 * step and becomes notes on the stages. mImage is set only at the very end.
 */
#include "core/LegacyRazReaderData.h"

#include "core/CrcReport.h"
#include "image/JsonParse.h"
#include "image/XmlParse.h"
#include "torvex/targets/LegacyChipDefReader.h"
#include "torvex/targets/LegacyChipXml.h"
#include "torvex/targets/LegacyTargetDefReader.h"
#include "torvex/targets/TargetConfReader.h"
#include "utils/LuaLiteral.h"

#include <boost/format.hpp>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

using Node = LegacyRazReaderData::Node;

// Name under which the generated chip script registers the chip.
const char kChipName[] = "raz-chip";

// Number texts of the document. A failure throws: parse turns it into "Exception caught: …". The
// message never quotes the text, which may be a CSM key.
uint64_t readHex(std::string text, uint64_t maxValue)
{
    // A bare "0x" is left empty by this and fails the next test.
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.erase(0, 2);
    if (text.empty())
        throw std::invalid_argument("Hexadecimal number expected.");
    uint64_t value = 0;
    for (char c : text)
    {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("Hexadecimal number expected.");
        const uint64_t digit = std::isdigit(static_cast<unsigned char>(c)) ? uint64_t(c - '0')
                                                                           : uint64_t(std::tolower(c) - 'a' + 10);
        // Tested before multiplying, so `value` cannot overflow. With a maximum of 0xFFFF the
        // bound is 4095: 0xFFF followed by F passes and gives 0xFFFF, while 0x1000 (4096) followed
        // by 0 throws. `maxValue` must be at least 15, or the subtraction could wrap.
        if (value > (maxValue - digit) / 16)
            throw std::out_of_range("Hexadecimal number out of range.");
        value = value * 16 + digit;
    }
    return value;
}

// A signed decimal integer of 32 bits; false when the text is anything else.
bool readDecimal(const std::string& text, int32_t& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    size_t at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // Catches an empty text as well as a lone sign.
    if (at == text.size())
        return false;
    int64_t magnitude = 0;
    for (; at < text.size(); ++at)
    {
        if (!std::isdigit(static_cast<unsigned char>(text[at])))
            return false;
        magnitude = magnitude * 10 + (text[at] - '0');
        // Allows 2147483648 because it is the magnitude of the smallest int32_t. Testing after
        // each digit also keeps a long run of digits from overflowing the 64-bit sum.
        if (magnitude > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            return false;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    // Only the positive 2147483648 is caught here; -2147483648 is valid.
    if (signedValue > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

// The part of a dotted class name after its last ".".
std::string className(const std::string& dotted)
{
    // "a.b.Loader" gives "Loader"; a name without a dot is returned whole.
    const size_t dot = dotted.rfind('.');
    return dot == std::string::npos ? dotted : dotted.substr(dot + 1);
}

// The "end" added here closes the Lua function that `head` opens, so `body` and `tail` must leave
// exactly that one block open.
std::string wrapLines(const std::string& head, const std::string& body, const std::string& tail)
{
    return "local RAZ={}\n\n" + head + body + tail + "end\n\nreturn RAZ\n";
}

// A note that is an object with one string member.
std::string stringNote(const char* name, const std::string& text)
{
    rapidjson::Document note(rapidjson::kObjectType);
    // StringRef keeps a pointer to the name without copying it, so the name must live until the
    // note is serialized. The text is copied and escaped by the writer, so it may hold any
    // characters.
    note.AddMember(rapidjson::StringRef(name),
        rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), note.GetAllocator()),
        note.GetAllocator());
    return toCompactJson(note);
}

} // namespace

LegacyRazReaderData::LegacyRazReaderData(LegacyRazReader::TargetReaderFactory factory)
    : mFactory(std::move(factory))
{
}

// Returns false in every case, so that a caller can record the error and leave in one statement.
bool LegacyRazReaderData::fail(std::string text)
{
    mError = std::move(text);
    return false;
}

bool LegacyRazReaderData::parse(const std::string& text, const boost::filesystem::path& programDirectory)
{
    // Dropped before anything can fail, so that a failed parse never leaves the image of an
    // earlier one.
    mImage.reset();
    try
    {
        // Number errors from readHex and other standard exceptions end up in the handler below;
        // expected failures return false with their own text.
        return parseDocument(text, programDirectory);
    }
    catch (const std::exception& e)
    {
        return fail((boost::format("Exception caught: %1%") % e.what()).str());
    }
}

bool LegacyRazReaderData::parseDocument(const std::string& text, const boost::filesystem::path& programDirectory)
{
    XmlDocument document(text);
    // A declaration or comment may stand before the root, so the search goes on to the first
    // element.
    const Node* root = document.document().first_node();
    while (root != nullptr && root->type() != rapidxml::node_element)
        root = root->next_sibling();
    if (root == nullptr || std::string(root->name(), root->name_size()) != "raz-data")
        return fail("No raz data found");

    struct Required
    {
        const char* name;
        const char* missing;
        std::string* value;
    };
    std::string crc;
    std::string otpAllowed;
    std::string sectorMask;
    const Required required[] = {
        {"author", "Author field missing", &mAuthor},
        {"date", "Date field missing", &mDate},
        {"torvexver", "torvexver field missing", &mToolVersion},
        {"target", "target field missing", &mTarget},
        {"crc", "crc field missing", &crc},
        {"otp-allowed", "otp-allowed field missing", &otpAllowed},
        {"sector-mask", "sector-mask field missing", &sectorMask},
    };
    // Fields are looked up in table order, so the first missing one decides the message. Only
    // presence is tested here.
    for (const Required& field : required)
    {
        const Node* element = xmlnode::child(root, field.name);
        if (element == nullptr)
            return fail(field.missing);
        *field.value = xmlnode::text(element);
    }
    // "auto" is not a hexadecimal number and would make readHex throw. The mask is then 0, and the
    // flag tells createGlobalsAndFormsScript that this is not a given value.
    const bool automaticSectorMask = sectorMask == "auto";
    const uint64_t sectorMaskBits =
        automaticSectorMask ? 0 : readHex(sectorMask, std::numeric_limits<uint64_t>::max());

    std::vector<uint16_t> keys;
    if (const Node* keyList = xmlnode::child(root, "keys"))
    {
        // Keys count up from key0 and the first gap ends the list: key0, key1, key3 yields two
        // keys.
        for (size_t index = 0;; ++index)
        {
            const Node* key = xmlnode::child(keyList, ("key" + std::to_string(index)).c_str());
            if (key == nullptr)
                break;
            // A larger number throws in readHex, so the cast drops no bits.
            keys.push_back(static_cast<uint16_t>(readHex(xmlnode::text(key), 0xFFFF)));
        }
    }

    const Node* targetConf = xmlnode::child(root, "targetconf");
    if (targetConf == nullptr)
        return fail("targetconf data missing");
    // -1 stands for "no crcmode element" and leaves the decision to the document's "crc" field
    // further down.
    int32_t crcMode = -1;
    if (const Node* element = xmlnode::child(targetConf, "crcmode"))
    {
        if (!readDecimal(xmlnode::text(element), crcMode))
            return fail("Crcmode format error.");
    }
    const Node* dataWidthElement = xmlnode::child(targetConf, "datawidth");
    if (dataWidthElement == nullptr)
        return fail("Chip data-width undefined.");
    int32_t dataWidth = 0;
    // Images address units of one or two bytes; any other width would leave no unit to address.
    if (!readDecimal(xmlnode::text(dataWidthElement), dataWidth) || (dataWidth / 8 != 1 && dataWidth / 8 != 2))
        return fail("Chip data-width format error.");
    // Bytes per address unit. The division rounds down: 8 to 15 bits count as one byte, 16 to 23
    // as two.
    mLauInBytes = dataWidth / 8;

    const Node* protocols = xmlnode::child(targetConf, "protocols");
    if (protocols == nullptr)
        return fail("No protocols section.");
    const Node* protocol = xmlnode::child(protocols, "protocol");
    if (protocol == nullptr)
        return fail("No protocol section.");
    const Node* loadClassElement = xmlnode::child(protocol, "loadclass");
    if (loadClassElement == nullptr)
        return fail("No loadclass section.");
    const std::string loadClass = className(xmlnode::text(loadClassElement));
    const std::string bootClass = className(xmlnode::text(xmlnode::child(protocol, "bootclass")));
    const Node* portElement = xmlnode::child(protocol, "port");
    if (portElement == nullptr)
        return fail("No port entry.");
    std::string script;
    if (xmlnode::text(portElement) == "jtag")
    {
        // Carried into the "script" note only; this reader never runs it.
        const Node* scriptElement = xmlnode::child(targetConf, "script");
        // Taken with its explicit size from the first child node. An empty element leaves `script`
        // empty, and then no "script" note is written.
        if (scriptElement != nullptr && scriptElement->first_node() != nullptr)
            script.assign(scriptElement->first_node()->value(), scriptElement->first_node()->value_size());
    }

    // The M3Emu test comes first, so it wins if the boot class also contains "240". The "240" test
    // looks at the boot class alone.
    std::string family = "c280";
    if (loadClass.find("M3Emu") != std::string::npos || bootClass.find("M3Emu") != std::string::npos)
        family = "concerto";
    else if (bootClass.find("240") != std::string::npos)
        family = "c240";

    LegacyChipDefReader chipReader;
    if (!chipReader.load(legacyChipText(targetConf, ""), family))
        return fail(chipReader.getLastError());
    // The reader's lines form the function body, working on the local `chip`; the tail registers
    // it under the fixed name that the target script uses later.
    mChipDefScript = wrapLines("function RAZ.registerChips(db)\n  local chip = db:newChip()\n",
        chipReader.getChipDefScript(), std::string("  db:addChip(\"") + kChipName + "\", chip)\n");

    Stages stages;
    // The top-level loader goes first: stages.front() is taken as the application from here on.
    if (!parseTopLevelLoader(root, stages) || !parseNextLevelLoaders(targetConf, stages))
        return false;

    // Kept through the rest of the function, since the target script has to run in the same reader
    // as the chip script.
    std::unique_ptr<TargetConfReader> reader;
    if (mFactory)
    {
        std::string problem;
        reader = mFactory(programDirectory, problem);
        if (!reader)
            return fail(problem);
    }
    else
    {
        // With an empty directory list, no target directory is named to this reader; the
        // definitions wanted here are the generated ones.
        reader = std::make_unique<TargetConfReader>(std::vector<boost::filesystem::path>{}, programDirectory);
        if (!reader->loadDefinitions())
            return fail(reader->getLastError());
    }
    if (!reader->addDefinitions(mChipDefScript))
        return fail(reader->getLastError());
    std::vector<std::string> chipNames;
    if (!reader->getChipDefList(chipNames))
        return fail(reader->getLastError());
    // Any other count means that the generated script did not register exactly its one chip; the
    // test also makes front() valid below.
    if (chipNames.size() != 1)
        return fail("Expected _one_ chip definition.");
    std::string chipJson;
    if (!reader->getChipDef(chipNames.front(), chipJson))
        return fail("Unable to retrieve chip definition.");
    ChipDef chip;
    if (!chip.set(chipNames.front(), chipJson))
        return fail("Unable to parse generated chip JSON. " + chip.getLastError());
    // A reference into the stages: the notes, the CRC record and the padding added through it
    // change stage 0 itself.
    ProgData& application = *stages.front();
    application.addNote(chipJson);

    // Stays empty when no CRC is added; the "banner" note is written all the same.
    std::ostringstream banner;
    // A crcmode of 1 asks for the CRC even if "crc" is not "true"; -1 follows "crc"; any other
    // value, such as 0, leaves it out. A chip without flash memory gets none in any case.
    if (chip.hasFlashMemory() && ((crcMode == -1 && crc == "true") || crcMode == 1))
    {
        std::pair<unsigned int, std::vector<uint8_t>> segment;
        if (!chip.calcCrcSegment(application.mSegments, segment))
            return fail((boost::format("Unable to calculate CRC segment. %s") % chip.getLastError()).str());
        // Checked before addSegment, so a record that would touch protected memory never enters
        // the image.
        if (chip.containsProtected(segment.first, static_cast<uint32_t>(segment.second.size())))
            return fail((boost::format("CRC segment falls into protected memory (at 0x%X).") % segment.first).str());
        if (!application.addSegment(segment))
            return fail(application.mLastError);
        // The block size and the alignment are raised to at least 1, so padAndAlign never receives
        // 0, nor a negative block size turned into a huge unsigned one.
        const unsigned long blockSize = static_cast<unsigned long>(std::max<int32_t>(chip.getFlashBlockSize(), 1));
        const unsigned long alignment = std::max<uint32_t>(chip.getFlashAlignment(), 1);
        // Runs after the CRC record is in place, so the padding covers that record too.
        if (!application.padAndAlign(blockSize, alignment))
            return fail("Unable to pad and align image for flash architecture.");
        // Written after the alignment, so the reported start address is that of the padded image.
        writeCrcReport(banner, application, segment.first, segment.second);
    }

    LegacyTargetDefReader targetReader;
    // Reads the whole document again from its text; it shares nothing with the nodes parsed above.
    if (!targetReader.load(text))
        return fail(targetReader.getLastError());
    LegacyTargetDefReader::BootRecord bootRecord;
    // The boot record is optional: without one the stages stay as they are.
    if (targetReader.getBootRecord(bootRecord))
    {
        std::vector<uint8_t> bytes;
        bytes.reserve(bootRecord.second.size() * static_cast<size_t>(mLauInBytes));
        // With two-byte units the word 0x1234 becomes 12 34; with one-byte units each word
        // supplies only its low byte.
        for (uint16_t word : bootRecord.second)
        {
            if (mLauInBytes == 1)
                bytes.push_back(static_cast<uint8_t>(word));
            else
            {
                bytes.push_back(static_cast<uint8_t>(word >> 8));
                bytes.push_back(static_cast<uint8_t>(word));
            }
        }
        // The record goes to the last stage, which is the application itself when there are no
        // further loaders. It is added after the CRC was calculated and is not part of that CRC.
        ProgData& last = *stages.back();
        if (!last.addSegment(static_cast<int>(bootRecord.first), std::move(bytes)))
            return fail(last.mLastError);
    }

    const std::string targetName = targetReader.getTargetName();
    std::ostringstream globals;
    // Called once the segments are final, so it sees the CRC record, the padding and, in a
    // one-stage package, the boot record.
    if (!createGlobalsAndFormsScript(
            chip, application.mSegments, sectorMaskBits, automaticSectorMask, otpAllowed == "true", keys, globals))
        return false;
    // The name comes from the package: written as a literal, it stays a name whatever it holds.
    mTargetDefScript = wrapLines(
        std::string("function RAZ.registerTargets(db)\n  local target = db:newTarget(\"") + kChipName + "\")\n",
        targetReader.getTargetDefScript() + globals.str(),
        "  db:addTarget(" + luaStringLiteral(targetName) + ", target)\n");

    // Has to follow the chip script, because db:newTarget names the chip registered there.
    if (!reader->addDefinitions(mTargetDefScript))
        return fail(reader->getLastError());
    std::vector<std::string> targetNames;
    if (!reader->getTargetDefList(targetNames))
        return fail(reader->getLastError());
    if (targetNames.size() != 1)
        return fail("Expected _one_ target definition.");
    std::string targetJsonText;
    if (!reader->getTargetDef(targetNames.front(), targetJsonText))
        return fail("Unable to retrieve target definition.");
    rapidjson::Document targetJson;
    if (!parseJson(targetJson, targetJsonText) || !targetJson.IsObject())
        return fail("Unable to parse generated target JSON.");
    const auto chipId = targetJson.FindMember("chip_id");
    if (chipId == targetJson.MemberEnd())
        return fail("Target JSON does not specify chip name.");
    // Confirms that the target was built on the generated chip, whose definition was used for the
    // CRC step.
    if (!chipId->value.IsString() || chipNames.front() != chipId->value.GetString())
        return fail("Chip name mismatch.");
    const auto loaders = targetJson.FindMember("loaders");
    if (loaders == targetJson.MemberEnd())
        return fail("Field loaders undefined.");
    if (!loaders->value.IsArray())
        return fail("Invalid value for loaders (expecting array).");
    // Entry i becomes a note on stage i below, so a differing count would index past the stages or
    // leave one without its entry.
    if (loaders->value.Size() != stages.size())
        return fail("Number of loader JSON entries invalid.");

    application.addNote(stringNote("banner", banner.str()));
    application.addNote(stringNote("target_name", targetName));
    const auto global = targetJson.FindMember("global");
    // The value is already JSON, so it is placed in the object as it is; stringNote would turn it
    // into a quoted string.
    if (global != targetJson.MemberEnd())
        application.addNote((boost::format("{\"global\":%1%}") % jsonToString(global->value, false)).str());
    if (!script.empty())
        application.addNote(stringNote("script", script));
    for (rapidjson::SizeType index = 0; index < loaders->value.Size(); ++index)
        stages[index]->addNote(jsonToString(loaders->value[index], false));

    // Copies stage 0, so its segments and notes must be complete by now; later changes to
    // `application` would not reach the image.
    auto image = std::make_unique<ProgData>(application);
    if (stages.size() > 1)
    {
        image->addLoader(*stages[1]);
        // Each loader nests in the one before it: three stages give image, its loader, and that
        // loader's loader.
        if (stages.size() > 2)
            image->mLoader->addLoader(*stages[2]);
    }
    // The only place that sets the image, so each earlier return leaves it null.
    mImage = std::move(image);
    return true;
}
