#pragma once

#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <rapidjson/document.h>
#include <string>
#include <vector>

// The reader of the parameter texts the engine gives a loader: {"global": {...}}, {"chip": {...}} and
// {"settings": {...}}, with the members several loaders share. A loader opens one text's section, then
// reads the members it knows in its own order; each is read only when present and of its kind (a member of
// another kind is passed over without a message, unless said), and the first refusal stops the loader.
// A refusal writes its text into the loader's message and returns false; the target of a refused member
// stays as it was, unless said.
class LoaderFields
{
public:
    // What a text that does not hold the section as an object is told.
    struct SectionTexts
    {
        // The text has no member of the section's name.
        const char* missing;
        // The member is no object; null: it reads as a section without members.
        const char* notObject;
    };

    // Which JSON numbers count as integers.
    enum class Integers
    {
        Int32,      // integers within the signed 32-bit range
        Int64Low32, // integers within the signed 64-bit range, of which the low 32 bits count
        Uint32,     // integers from 0 to 0xFFFFFFFF
        Any64Low32, // integers within the signed or the unsigned 64-bit range, of which the low 32 bits count
    };

    // What a list element that is refused leaves of the list.
    enum class ListRefusal
    {
        KeepsElementsBefore, // the elements before it stay appended
        KeepsListAsItWas,    // nothing is appended
    };

    // `message` is the loader's message text, which receives the refusals.
    explicit LoaderFields(std::string& message) : mMessage(message) {}
    LoaderFields(const LoaderFields&) = delete;
    LoaderFields& operator=(const LoaderFields&) = delete;

    // Parses `text`, which must be one JSON object ("JSON parse error."), and finds its member `name`.
    bool open(const std::string& text, const char* name, const SectionTexts& texts);
    // The section's member `key`, or null.
    const rapidjson::Value* member(const char* key) const;

    // "global" members.
    // "target_access": an object naming the target-access module and its parameters, loaded here.
    bool targetAccess(boost::shared_ptr<TargetAccess>& access);
    // A sector mask ("sector_mask", "image_erasable_sector_mask"), read by convertSectorMask. `notArray`
    // replaces convertSectorMask's text for a value that is no array.
    bool sectorMask(const char* key, std::uint64_t& mask, const char* notArray = nullptr);
    // "image_otp_sector_mask": a sector mask of at most 16 sectors.
    bool otpSectorMask(std::uint16_t& mask);

    // The "chip" section as the chip definition.
    bool chip(ChipDef& chip);
    // The whole "chip" parameter: {"chip": {...}} ("No chip object." without it, "JSON parse error." when it is
    // no object) as the chip definition.
    static bool readChip(const std::string& text, ChipDef& chip, std::string& message);

    // "settings" members.
    // An integer member: true with `value` set when it is present and an integer of `kind`.
    bool integer(const char* key, Integers kind, std::uint32_t& value) const;
    // A boolean member: true with `value` set when it is present and a boolean.
    bool flag(const char* key, bool& value) const;
    // "mode": a name of `modes` ("Unknown mode." for another text).
    template <class Mode> bool mode(const std::map<std::string, Mode>& modes, Mode& mode);
    // "loadnode": the integer n gives the target address n + 1 (wrapping in 32 bits).
    void loadNode(Integers kind, std::uint32_t& targetAddress) const;
    // "baudrate": an array of integers of `kind`, appended to `rates`; an element that is no such integer is
    // refused with "JSON parse error.". A "baudrate" that is no array is passed over.
    bool baudRates(Integers kind, ListRefusal refusal, std::vector<std::uint32_t>& rates);
    // A CAN identifier ("rxid", "txid"): {"id": a signed 32-bit integer, "isext": a boolean}, refused with
    // "JSON parse error." when either is missing or of another kind. Another kind than an object is passed
    // over.
    bool canIdentifier(const char* key, std::int32_t& id, bool& extended);
    // "emubuf": the numbers of a debug probe's RAM mailbox (LoaderMailbox). When it is an array, `numbers` is
    // emptied and each element appended; an element that is no integer of `kind` is refused with "JSON parse
    // error.", the elements before it staying appended. An "emubuf" that is no array is passed over.
    bool mailbox(Integers kind, std::vector<std::uint32_t>& numbers);
    // "ping_spacing_ms": an integer of `kind` above 0 as a signed 32-bit number, else refused with `invalid`.
    bool pingSpacing(Integers kind, const char* invalid, std::uint32_t& spacingMs);

private:
    bool refuse(const char* text);
    static bool readInteger(const rapidjson::Value& value, Integers kind, std::uint32_t& out);

    std::string& mMessage;
    rapidjson::Document mDocument;
    const rapidjson::Value* mSection = nullptr;
};

template <class Mode> bool LoaderFields::mode(const std::map<std::string, Mode>& modes, Mode& mode)
{
    const rapidjson::Value* value = member("mode");
    if (!value || !value->IsString())
        return true;
    const auto known = modes.find(std::string(value->GetString(), value->GetStringLength()));
    if (known == modes.end())
        return refuse("Unknown mode.");
    mode = known->second;
    return true;
}
