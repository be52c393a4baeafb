/*
 * Builds the list of loader stages from the XML document. Each payload goes through the same path:
 * gather the node text, decode Base64 where the element uses it, feed a reader, consolidate the
 * reader's image, then move that image into `stages`. Both methods append to the same vector, so
 * the top-level one has to run first for the application image to be stage 0. `mLauInBytes` must
 * be set before either call, because the readers are constructed with it.
 */
#include "core/LegacyRazReaderData.h"

#include "image/HexData.h"
#include "image/TiBootData.h"
#include "image/XmlParse.h"
#include "utils/Base64.h"

#include <boost/format.hpp>

#include <sstream>

namespace {

using Node = LegacyRazReaderData::Node;

// Start address of a boot file in Intel hex for boot loaders other than the 240x one.
constexpr unsigned int kHexBootFileStart = 0x20005000;

// The values of an element's child nodes, joined: the Base64 text of a loader stage.
std::string joinedChildValues(const Node* element)
{
    // Only direct children are joined, in document order. The explicit size is needed because
    // rapidxml values are not guaranteed to be zero-terminated. `element` must not be null.
    std::string text;
    for (const Node* child = element->first_node(); child != nullptr; child = child->next_sibling())
        text.append(child->value(), child->value_size());
    return text;
}

} // namespace

bool LegacyRazReaderData::parseTopLevelLoader(const Node* razData, Stages& stages)
{
    const Node* hex = xmlnode::child(razData, "hex");
    if (hex == nullptr)
    {
        // An empty image still takes slot 0, so that later loader stages do not move up into the
        // application's place.
        stages.push_back(std::make_unique<ProgData>(true, mLauInBytes));
        return true;
    }
    HexData reader(true, mLauInBytes);
    for (const Node* record = hex->first_node(); record != nullptr; record = record->next_sibling())
    {
        if (!reader.processHexLine(std::string(record->value(), record->value_size())))
            return fail("Invalid hex data.");
    }
    // Consolidation comes before the move: afterwards the reader no longer owns the image, nor its
    // error text.
    if (!reader.mProgData->consolidate())
        return fail(reader.mProgData->mLastError);
    stages.push_back(std::move(reader.mProgData));
    return true;
}

// The protocol elements are required, while the secondary loader and the boot file are each
// optional. A failure in the boot file part leaves an already appended secondary loader in
// `stages`.
bool LegacyRazReaderData::parseNextLevelLoaders(const Node* targetConf, Stages& stages)
{
    const Node* protocols = xmlnode::child(targetConf, "protocols");
    if (protocols == nullptr)
        return fail("No protocols section.");
    const Node* protocol = xmlnode::child(protocols, "protocol");
    if (protocol == nullptr)
        return fail("No protocol section.");

    if (const Node* sbl = xmlnode::child(protocol, "loadsblfiledata"))
    {
        std::string decoded;
        if (!decodeBase64(joinedChildValues(sbl), decoded))
            return fail("Bootfile data conversion failed.");
        HexData reader(true, mLauInBytes);
        std::istringstream lines(decoded);
        std::string line;
        while (std::getline(lines, line))
        {
            if (!reader.processHexLine(line))
                return fail("Invalid hex data.");
        }
        if (!reader.mProgData->consolidate())
            return fail(reader.mProgData->mLastError);
        stages.push_back(std::move(reader.mProgData));
    }

    // Keeps what follows the last dot: "a.b.BootLoader240x" gives "BootLoader240x", and a name
    // without a dot is used whole.
    const std::string dotted = xmlnode::text(xmlnode::child(protocol, "bootclass"));
    const size_t dot = dotted.rfind('.');
    const std::string bootClass = dot == std::string::npos ? dotted : dotted.substr(dot + 1);
    // No boot file is expected for these classes, so the stages gathered so far are the full
    // result.
    if (bootClass.empty() || bootClass == "BootLoaderVoid")
        return true;
    const Node* bootFile = xmlnode::child(protocol, "bootfiledata");
    if (bootFile == nullptr)
        return fail("No bootfile data section.");
    std::string decoded;
    if (!decodeBase64(joinedChildValues(bootFile), decoded))
        return fail("Bootfile data conversion failed.");

    // A leading colon marks Intel hex; all other content goes to the TI boot reader below.
    // Indexing an empty string at 0 yields a zero character, so empty data takes that second path
    // too.
    if (decoded[0] == ':')
    {
        const bool boot240x = bootClass == "BootLoader240x";
        HexData reader(true, boot240x ? 2 : 1);
        size_t start = 0;
        // Splits at CR or LF and skips empty pieces. For ":AA\r\n:BB" the pieces end at 3, 4 and
        // 8: the first and last are records, and the middle one is empty because the LF directly
        // follows the CR. The clamp to the size ends the loop when the last line has no
        // terminator.
        while (start < decoded.size())
        {
            const size_t end = std::min(decoded.find_first_of("\r\n", start), decoded.size());
            if (end > start && !reader.processHexLine(decoded.substr(start, end - start)))
                return fail("Invalid hex data.");
            start = end + 1;
        }
        ProgData& image = *reader.mProgData;
        if (!image.consolidate())
            return fail(image.mLastError);
        // The start address has to be set before the image is moved out. A 240x image starts at
        // its own lowest address, the others at the fixed constant.
        image.mStartAddress = boot240x ? image.getBottomAddress() : kHexBootFileStart;
        stages.push_back(std::move(reader.mProgData));
        return true;
    }

    TiBootData reader(true, 2);
    if (!reader.processData(decoded))
        return fail((boost::format("Bootfile data parsing failed. %1%") % reader.mLastError).str());
    if (!reader.mProgData->consolidate())
        return fail(reader.mProgData->mLastError);
    stages.push_back(std::move(reader.mProgData));
    return true;
}
