/*
 * Reads a loader's settings out of JSON texts. open parses a text and points mSection at the named
 * section, and the readers then look their keys up through member, which finds nothing until open
 * has succeeded. mSection points into mDocument or at a shared empty object, so values obtained
 * from member must not be used after the next open. Integer readers share readInteger for their
 * range rules.
 */
#include "loaders/loader/LoaderFields.h"

#include "image/JsonParse.h"
#include "loaders/loader/LoaderSectorMask.h"
#include "loaders/loader/TargetAccessLoading.h"

#include <boost/format.hpp>

namespace
{

// Static because mSection keeps a pointer to it after open returns; being an object, it lets
// FindMember run and find nothing.
const rapidjson::Value& emptyObject()
{
    static const rapidjson::Value empty(rapidjson::kObjectType);
    return empty;
}

} // namespace

bool LoaderFields::refuse(const char* text)
{
    mMessage = text;
    return false;
}

bool LoaderFields::open(const std::string& text, const char* name, const SectionTexts& texts)
{
    // Cleared before parsing, so a failed open leaves no pointer to values of the previous
    // document.
    mSection = nullptr;
    if (!parseJsonObject(mDocument, text))
        return refuse("JSON parse error.");
    const auto found = mDocument.FindMember(name);
    if (found == mDocument.MemberEnd())
        return refuse(texts.missing);
    if (!found->value.IsObject())
    {
        // With a null `notObject`, a text such as {"global": 5} opens successfully and its readers
        // find no members.
        if (texts.notObject)
            return refuse(texts.notObject);
        mSection = &emptyObject();
        return true;
    }
    mSection = &found->value;
    return true;
}

const rapidjson::Value* LoaderFields::member(const char* key) const
{
    if (!mSection)
        return nullptr;
    const auto found = mSection->FindMember(key);
    return found == mSection->MemberEnd() ? nullptr : &found->value;
}

bool LoaderFields::targetAccess(boost::shared_ptr<TargetAccess>& access)
{
    const rapidjson::Value* value = member("target_access");
    if (!value)
        return true;
    if (!value->IsObject())
        return refuse("Expecting object for target access.");
    // The member is turned back into text because the loading function takes JSON text, not a
    // parsed value.
    if (!loadTargetAccess(toCompactJson(*value), access))
        return refuse("Unable to load the target access module.");
    return true;
}

bool LoaderFields::sectorMask(const char* key, std::uint64_t& mask, const char* notArray)
{
    const rapidjson::Value* value = member(key);
    if (!value)
        return true;
    if (notArray && !value->IsArray())
        return refuse(notArray);
    // The message is handed over directly, so a refusal in the conversion brings its own text and
    // does not pass through refuse.
    return convertSectorMask(*value, mask, mMessage);
}

bool LoaderFields::otpSectorMask(std::uint16_t& mask)
{
    std::uint64_t sectors = 0;
    // Without this check an absent member would pass sectorMask with `sectors` still 0, and the
    // caller's mask would be cleared.
    if (!member("image_otp_sector_mask"))
        return true;
    if (!sectorMask("image_otp_sector_mask", sectors))
        return false;
    // Tested before narrowing: 0x10000 would otherwise turn into 0 and pass as an empty mask.
    if (sectors > 0xFFFF)
        return refuse("Only up to 16 OTP sectors supported.");
    mask = static_cast<std::uint16_t>(sectors);
    return true;
}

// Without an open section this returns false and leaves the message alone, so the text that open
// wrote remains.
bool LoaderFields::chip(ChipDef& chip)
{
    if (!mSection)
        return false;
    if (!chip.set("", toCompactJson(*mSection)))
    {
        mMessage = (boost::format("Unable to construct chip from JSON definition. %1%.") % chip.getLastError()).str();
        return false;
    }
    return true;
}

bool LoaderFields::readChip(const std::string& text, ChipDef& chip, std::string& message)
{
    LoaderFields fields(message);
    // The order matters: chip needs the section that open finds, and after a failed open the
    // definition is not touched.
    return fields.open(text, "chip", {"No chip object.", "JSON parse error."}) && fields.chip(chip);
}

// Negative numbers are stored as their two's complement bits, so -1 read as Int32 gives
// 0xFFFFFFFF. Under Int64Low32, 0x100000005 gives 5. `out` is written only on success.
bool LoaderFields::readInteger(const rapidjson::Value& value, Integers kind, std::uint32_t& out)
{
    if (kind == Integers::Int32)
    {
        if (!value.IsInt())
            return false;
        out = static_cast<std::uint32_t>(value.GetInt());
        return true;
    }
    if (kind == Integers::Uint32)
    {
        if (!value.IsUint())
            return false;
        out = value.GetUint();
        return true;
    }
    // Numbers above the signed 64-bit maximum are accepted only here. A negative number fails this
    // test and falls through to the signed one below.
    if (kind == Integers::Any64Low32 && value.IsUint64())
    {
        out = static_cast<std::uint32_t>(value.GetUint64());
        return true;
    }
    if (!value.IsInt64())
        return false;
    out = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.GetInt64()));
    return true;
}

// False covers both an absent member and one of another kind; callers that pass it over treat the
// two alike.
bool LoaderFields::integer(const char* key, Integers kind, std::uint32_t& value) const
{
    const rapidjson::Value* found = member(key);
    return found && readInteger(*found, kind, value);
}

bool LoaderFields::flag(const char* key, bool& value) const
{
    const rapidjson::Value* found = member(key);
    if (!found || !found->IsBool())
        return false;
    value = found->GetBool();
    return true;
}

bool LoaderFields::canIdentifier(const char* key, std::int32_t& id, bool& extended)
{
    const rapidjson::Value* value = member(key);
    if (!value || !value->IsObject())
        return true;
    const auto number = value->FindMember("id");
    const auto isExtended = value->FindMember("isext");
    // Both parts are checked before either is stored, so a refusal never leaves a new id beside an
    // old `extended`.
    if (number == value->MemberEnd() || !number->value.IsInt() || isExtended == value->MemberEnd() ||
        !isExtended->value.IsBool())
        return refuse("JSON parse error.");
    id = number->value.GetInt();
    extended = isExtended->value.GetBool();
    return true;
}

void LoaderFields::loadNode(Integers kind, std::uint32_t& targetAddress) const
{
    std::uint32_t node = 0;
    // Node 0 gives address 1, and 0xFFFFFFFF wraps to 0. Without a usable member the address keeps
    // its value.
    if (integer("loadnode", kind, node))
        targetAddress = node + 1;
}

bool LoaderFields::baudRates(Integers kind, ListRefusal refusal, std::vector<std::uint32_t>& rates)
{
    const rapidjson::Value* list = member("baudrate");
    if (!list || !list->IsArray())
        return true;
    // Collected apart from `rates` so that a bad element can still leave the list untouched. For
    // [500000, "x"], KeepsElementsBefore appends 500000 and KeepsListAsItWas appends nothing; both
    // refuse.
    std::vector<std::uint32_t> read;
    for (const auto& element : list->GetArray())
    {
        std::uint32_t rate = 0;
        if (!readInteger(element, kind, rate))
        {
            if (refusal == ListRefusal::KeepsElementsBefore)
                rates.insert(rates.end(), read.begin(), read.end());
            return refuse("JSON parse error.");
        }
        read.push_back(rate);
    }
    rates.insert(rates.end(), read.begin(), read.end());
    return true;
}

bool LoaderFields::mailbox(Integers kind, std::vector<std::uint32_t>& numbers)
{
    const rapidjson::Value* list = member("emubuf");
    if (!list || !list->IsArray())
        return true;
    // Replaces the old numbers, where baudRates adds to them, so an empty array leaves the list
    // empty.
    numbers.clear();
    for (const auto& element : list->GetArray())
    {
        std::uint32_t number = 0;
        if (!readInteger(element, kind, number))
            return refuse("JSON parse error.");
        numbers.push_back(number);
    }
    return true;
}

// Zero is refused, and so is anything from 0x80000000 up, which is negative when read as signed.
// An absent member, or one that is no integer of `kind`, succeeds and leaves spacingMs as it was.
bool LoaderFields::pingSpacing(Integers kind, const char* invalid, std::uint32_t& spacingMs)
{
    std::uint32_t spacing = 0;
    if (!integer("ping_spacing_ms", kind, spacing))
        return true;
    // The ping attempts are the ping window divided by the spacing.
    if (static_cast<std::int32_t>(spacing) <= 0)
        return refuse(invalid);
    spacingMs = spacing;
    return true;
}
