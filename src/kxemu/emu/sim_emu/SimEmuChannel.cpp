/*
 * Turns the channel text of a simulated target into its settings. SimEmuChannel::read parses the
 * text from its first brace on, and three readers then take the unit mask, the flash sectors and
 * the program counter's register number from the same root. The first two search down the nested
 * "chip" members with findChipObject, each for its own member, so they may settle on different
 * levels; the register number is looked up in the root alone. A reader that finds nothing usable
 * answers its default, so one bad member does not spoil the others.
 */
#include "kxemu/emu/sim_emu/SimEmuChannel.h"

#include "image/JsonParse.h"

#include <memory>
#include <rapidjson/document.h>

namespace
{

using rapidjson::Document;
using rapidjson::Value;

const Value* memberOf(const Value& object, const char* name)
{
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

bool isInteger(const Value& value)
{
    // Both tests are needed: values above the signed 64-bit maximum answer only to IsUint64,
    // negative ones only to IsInt64. A number written as 1.0 is a double and fails both.
    return value.IsInt64() || value.IsUint64();
}

// Cut to 32 bits, as the target's addresses are.
uint32_t low32(const Value& value)
{
    // For example, -1 gives 0xFFFFFFFF and 4294967312 (0x100000010) gives 0x10.
    return value.IsInt64() ? static_cast<uint32_t>(value.GetInt64()) : static_cast<uint32_t>(value.GetUint64());
}

// Walks a chip definition down its "chip" members (objects, or JSON text holding one) to the first object
// for which `holds` is true, and returns that object; null when the chain ends first. Walked in a loop with
// one parsed text alive at a time, so deep nesting costs neither stack nor memory.
template <typename Holds>
const Value* findChipObject(const Value& root, std::unique_ptr<Document>& parsed, Holds&& holds)
{
    const Value* value = &root;
    while (value && value->IsObject())
    {
        if (holds(*value))
            return value;
        const Value* chip = memberOf(*value, "chip");
        if (!chip || !chip->IsString())
        {
            value = chip;
            continue;
        }
        auto inner = std::make_unique<Document>();
        if (!parseJson(*inner, std::string(chip->GetString(), chip->GetStringLength())))
            return nullptr;
        parsed = std::move(inner); // releases the text `chip` lay in
        value = parsed.get();
    }
    return nullptr;
}

uint16_t readUnitMask(const Value& root)
{
    // Owns the document that `holder` may point into, so it must live as long as the pointer is
    // used.
    std::unique_ptr<Document> parsed;
    const Value* holder =
        findChipObject(root, parsed, [](const Value& object) { return object.HasMember("architecture"); });
    // The search stops at the outermost object that has the member, whatever its type. An
    // "architecture" that is not an object therefore gives the default mask and is not looked for
    // deeper down.
    if (!holder)
        return 0xFFFF;
    const Value& architecture = (*holder)["architecture"];
    if (!architecture.IsObject())
        return 0xFFFF;
    const Value* width = memberOf(architecture, "data_width_bytes");
    const bool oneByte = width && width->IsInt64() && width->GetInt64() == 1;
    return oneByte ? 0xFF : 0xFFFF;
}

std::vector<SimEmuChannel::Region> readFlashRegions(const Value& root)
{
    std::vector<SimEmuChannel::Region> regions;
    std::unique_ptr<Document> parsed;
    const Value* holder = findChipObject(root, parsed, [](const Value& object) { return object.HasMember("memory"); });
    if (!holder)
        return regions;
    const Value& memory = (*holder)["memory"];
    const Value* flash = memory.IsObject() ? memberOf(memory, "flash") : nullptr;
    const Value* banks = flash && flash->IsObject() ? memberOf(*flash, "banks") : nullptr;
    if (!banks || !banks->IsArray())
        return regions;
    for (const Value& bank : banks->GetArray())
    {
        const Value* sectors = bank.IsObject() ? memberOf(bank, "sectors") : nullptr;
        if (!sectors || !sectors->IsArray())
            continue;
        for (const Value& sector : sectors->GetArray())
        {
            const Value* range = sector.IsObject() ? memberOf(sector, "range") : nullptr;
            // A malformed sector is skipped on its own; the sectors around it still count.
            if (!range || !range->IsArray() || range->Size() != 2 || !isInteger((*range)[0]) || !isInteger((*range)[1]))
                continue;
            regions.emplace_back(low32((*range)[0]), low32((*range)[1]));
        }
    }
    return regions;
}

int readPcRegister(const Value& root)
{
    const Value* pc = root.IsObject() ? memberOf(root, "pc_register") : nullptr;
    if (!pc || !isInteger(*pc))
        return -1;
    // The cut makes 4294967295 read as -1, the same as having no register.
    return static_cast<int32_t>(low32(*pc));
}

} // namespace

SimEmuChannel SimEmuChannel::read(const std::string& channel)
{
    SimEmuChannel settings;
    const size_t open = channel.find('{');
    if (open == std::string::npos)
        return settings;
    Document root;
    if (!parseJson(root, channel.data() + open, channel.size() - open))
        return settings;
    settings.unitMask = readUnitMask(root);
    settings.flashRegions = readFlashRegions(root);
    settings.pcRegister = readPcRegister(root);
    return settings;
}
