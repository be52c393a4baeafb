// The two configuration-form fields a chip writes: the erasable-sector selector and the key configurator.
#include "torvex/targets/ChipDef.h"

#include <boost/format.hpp>

namespace {

void writeString(FormJsonWriter& writer, const std::string& text)
{
    // Passing the length keeps a text with an embedded zero byte whole; the overload without a
    // length would stop at that byte.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

} // namespace

// Sits outside the unnamed namespaces, so it has external linkage, unlike the helpers around it.
// An empty vector still writes a valid empty array.
void writeFormStringArray(FormJsonWriter& writer, const std::vector<std::string>& texts)
{
    writer.StartArray();
    for (const auto& text : texts)
        writeString(writer, text);
    writer.EndArray();
}

namespace {

std::vector<std::string> bankTags(const std::vector<ChipDefData::FlashMemoryBlock>& banks)
{
    std::vector<std::string> tags;
    for (const auto& bank : banks)
        tags.push_back(bank.tag);
    return tags;
}

// One-time sectors are left out, so position k here is the k-th erasable sector, not the k-th
// sector of the bank.
std::vector<std::string> erasableSectorTags(const ChipDefData::FlashMemoryBlock& bank)
{
    std::vector<std::string> tags;
    for (const auto& sector : bank.sectors)
    {
        if (!sector.otp)
            tags.push_back(sector.tag);
    }
    return tags;
}

// One all-false row per bank, one entry per erasable sector.
void writeEmptyErasableMask(FormJsonWriter& writer, const std::vector<ChipDefData::FlashMemoryBlock>& banks)
{
    writer.StartArray();
    for (const auto& bank : banks)
    {
        writer.StartArray();
        // The row length comes from the stored count, while captions and disabled flags come from
        // walking the sectors. The three line up only while erasableSectorCount equals the number
        // of sectors without the otp flag.
        for (size_t i = 0; i < bank.erasableSectorCount; ++i)
            writer.Bool(false);
        writer.EndArray();
    }
    writer.EndArray();
}

bool isSingleKeyPerLabelType(const std::string& type)
{
    return type == "c280" || type == "concerto" || type == "concerto36";
}

// Appends the members of `addition` (an object text of our own) to the object text `given`.
void mergeObjectText(std::string& given, const std::string& addition, bool additionHasMembers)
{
    // With nothing to add, the caller's text stays exactly as it was, even if it is not an object
    // text.
    if (!additionHasMembers)
        return;
    // The last brace is taken as the one closing the outer object. For example, {"a":1} merged
    // with {"b":2} loses that brace, gains a comma, then takes "b":2} to become {"a":1,"b":2}.
    const auto close = given.rfind('}');
    if (close == std::string::npos)
    {
        // Not an object text at all: the generated object takes its place.
        given = addition;
        return;
    }
    given.erase(close, 1);
    // A colon is the sign that the object already has a member. An empty {} has none, so no comma
    // is written and the result does not start with a stray one.
    if (given.find(':') != std::string::npos)
        given += ',';
    // The text after the opening brace of the addition still ends in its own closing brace, which
    // replaces the one erased above.
    given += addition.substr(addition.find('{') + 1);
}

} // namespace

// Writes one "sector_mask" member to each writer, so the caller must have an object open in both.
// Without banks it returns false before writing anything, which leaves both objects valid.
bool ChipDef::getErasableSectorSelector(std::string label, FormJsonWriter& fields, FormJsonWriter& values) const
{
    const auto& banks = data().mBanks;
    if (banks.empty())
        return false;

    values.Key("sector_mask");
    writeEmptyErasableMask(values, banks);

    fields.Key("sector_mask");
    fields.StartObject();
    fields.Key("label");
    writeString(fields, label);
    fields.Key("type");
    fields.String("bool");
    fields.Key("tagsy");
    // A lone bank gets an empty row caption instead of its tag; several banks are told apart by
    // their tags.
    writeFormStringArray(fields, banks.size() == 1 ? std::vector<std::string>{""} : bankTags(banks));
    fields.Key("tagsx");
    // The grid has one list of column captions, taken from the first bank. The early return above
    // guarantees that there is one.
    writeFormStringArray(fields, erasableSectorTags(banks.front()));
    fields.Key("row_width");
    fields.Int(4);
    fields.Key("disabled");
    fields.StartArray();
    for (const auto& bank : banks)
    {
        fields.StartArray();
        for (const auto& sector : bank.sectors)
        {
            // Skips the same sectors as the captions do, to keep the columns aligned. A sector is
            // enabled only if its start lies below its end, so a reversed one, or one with equal
            // start and end, is shown but disabled.
            if (!sector.otp)
                fields.Bool(!(sector.start < sector.end));
        }
        fields.EndArray();
    }
    fields.EndArray();
    fields.EndObject();
    return true;
}

// Works on whole object texts instead of open writers: it builds two small objects and merges them
// into the caller's. Having no banks is not a failure here; it returns true and leaves both texts
// unchanged.
bool ChipDef::getErasableSectorSelector(std::string& fields, std::string& values) const
{
    const auto& banks = data().mBanks;
    rapidjson::StringBuffer valuesText;
    rapidjson::StringBuffer fieldsText;
    FormJsonWriter valuesWriter(valuesText);
    FormJsonWriter fieldsWriter(fieldsText);
    valuesWriter.StartObject();
    fieldsWriter.StartObject();
    if (!banks.empty())
    {
        valuesWriter.Key("sectors");
        writeEmptyErasableMask(valuesWriter, banks);

        fieldsWriter.Key("sectors");
        fieldsWriter.StartObject();
        fieldsWriter.Key("label");
        fieldsWriter.String("Flash Sectors");
        fieldsWriter.Key("type");
        fieldsWriter.String("bool");
        fieldsWriter.Key("tagsy");
        writeFormStringArray(fieldsWriter, bankTags(banks));
        fieldsWriter.Key("tagsx");
        writeFormStringArray(fieldsWriter, erasableSectorTags(banks.front()));
        fieldsWriter.EndObject();
    }
    valuesWriter.EndObject();
    fieldsWriter.EndObject();
    mergeObjectText(values, valuesText.GetString(), !banks.empty());
    mergeObjectText(fields, fieldsText.GetString(), !banks.empty());
    return true;
}

// Adds a "keys" member to the object the caller has open in each writer. The values form one flat
// list of 16-bit fields, matched by position with the captions in "tagsx".
bool ChipDef::getCsmKeyConfigurator(FormJsonWriter& fields, FormJsonWriter& values) const
{
    const ChipDefData& chip = data();

    values.Key("keys");
    values.StartArray();
    // 65535 is 0xFFFF, all bits set in a 16-bit field. The count is the same mNumKeys that drives
    // the caption loop below, so each value has its caption.
    for (uint64_t i = 0; i < chip.mNumKeys; ++i)
        values.Uint(65535);
    values.EndArray();

    fields.Key("keys");
    fields.StartObject();
    fields.Key("label");
    fields.String(chip.mType == "c280" ? "Code security:" : "Zone X security:");
    fields.Key("type");
    fields.String("number");
    fields.Key("format");
    fields.String("hex4");
    fields.Key("field_width");
    fields.Int(10);
    fields.Key("masked");
    fields.Bool(true);
    fields.Key("validator");
    fields.String("key16");
    fields.Key("tagsy");
    writeFormStringArray(fields, {""});
    fields.Key("tagsx");
    fields.StartArray();
    // With four fields, the listed types get "Key 0" to "Key 3". Other types get "Key 0 [31..16]",
    // "Key 0 [15..0]", "Key 1 [31..16]" and "Key 1 [15..0]", since i / 2 numbers the key and the
    // parity of i picks the half.
    const bool oneLabelPerKey = isSingleKeyPerLabelType(chip.mType);
    for (uint64_t i = 0; i < chip.mNumKeys; ++i)
    {
        // Elsewhere each 32-bit key is entered as two 16-bit halves, the upper half first.
        const std::string caption = oneLabelPerKey ? (boost::format("Key %1%") % i).str()
                                    : (i % 2 == 0) ? (boost::format("Key %1% [31..16]") % (i / 2)).str()
                                                   : (boost::format("Key %1% [15..0]") % (i / 2)).str();
        writeString(fields, caption);
    }
    fields.EndArray();
    fields.Key("row_width");
    fields.Int(4);
    fields.EndObject();
    return true;
}

// Lays the keys out as a grid, one row per zone and one column per key, with each key entered
// whole. A chip without zones leaves both texts unchanged and still gives true.
bool ChipDef::getCsmKeyConfigurator(std::string& fields, std::string& values) const
{
    const ChipDefData& chip = data();
    const bool hasZones = !chip.mZones.empty();
    // 2^(8 * key size) - 1 in 32 bits: four or more bytes give all ones.
    const uint32_t allOnes = chip.mKeySize >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * chip.mKeySize)) - 1;

    rapidjson::StringBuffer valuesText;
    rapidjson::StringBuffer fieldsText;
    FormJsonWriter valuesWriter(valuesText);
    FormJsonWriter fieldsWriter(fieldsText);
    valuesWriter.StartObject();
    fieldsWriter.StartObject();
    if (hasZones)
    {
        valuesWriter.Key("keys");
        valuesWriter.StartArray();
        // Collected in the same pass as the value rows, so caption n belongs to row n.
        std::vector<std::string> zoneTags;
        for (const auto& zone : chip.mZones)
        {
            zoneTags.push_back(zone.tag);
            valuesWriter.StartArray();
            // The initial value follows the key size: 2 bytes give (1 << 16) - 1 = 65535, and 4
            // bytes give 4294967295.
            for (uint64_t i = 0; i < chip.mNumKeys; ++i)
                valuesWriter.Uint(allOnes);
            valuesWriter.EndArray();
        }
        valuesWriter.EndArray();

        fieldsWriter.Key("keys");
        fieldsWriter.StartObject();
        fieldsWriter.Key("label");
        fieldsWriter.String("CSM");
        fieldsWriter.Key("type");
        fieldsWriter.String("number");
        fieldsWriter.Key("tagsy");
        writeFormStringArray(fieldsWriter, zoneTags);
        fieldsWriter.Key("tagsx");
        fieldsWriter.StartArray();
        for (uint64_t i = 0; i < chip.mNumKeys; ++i)
            writeString(fieldsWriter, (boost::format("Key %1%") % i).str());
        fieldsWriter.EndArray();
        fieldsWriter.EndObject();
    }
    // Both objects have to be closed before the merge, because mergeObjectText relies on the
    // closing brace of the added text.
    valuesWriter.EndObject();
    fieldsWriter.EndObject();
    mergeObjectText(values, valuesText.GetString(), hasZones);
    mergeObjectText(fields, fieldsText.GetString(), hasZones);
    return true;
}
