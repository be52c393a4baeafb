/*
 * Rewrites the loader and global notes of a job's images in place. convertLegacyJob reads the
 * options document and the first image's global note once, collects the key bytes and, for a CAN
 * job, one CAN record shared by the stages. Each stage's loader note is then parsed, handed to
 * convertLegacyStage and written back in turn. The global note is written last, and only when a
 * stage named a target access. The reason for a fault is kept under a mutex, where
 * legacyConversionError() picks it up.
 */
#include "loaders/loader/LegacyJobConversion.h"

#include "image/JsonParse.h"
#include "image/Logging.h"
#include "kxcan/can/CanBitTiming.h"
#include "loaders/loader/LegacyJobRows.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <mutex>

namespace {

std::mutex gErrorMutex;
std::string gError;

// Returns false so that a caller can store the reason and give up in one statement. A later
// failure replaces the text; a success does not clear it.
bool fail(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    gError = reason;
    return false;
}

// Null for an absent member and also for a value that is no object, so lookups can be chained
// without a type check first. The pointer leads into the document and holds only while that
// document is left unchanged.
const rapidjson::Value* memberOf(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
        return nullptr;
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// The "global" object of a global note that holds "com_if" as a string.
const rapidjson::Value* globalObjectOf(const rapidjson::Document& note)
{
    const auto* global = memberOf(note, "global");
    if (!global || !global->IsObject())
        return nullptr;
    const auto* comIf = memberOf(*global, "com_if");
    return comIf && comIf->IsString() ? global : nullptr;
}

// Appends two bytes per key, high byte first, keeping the low 16 bits: 4660 (0x1234) gives 18, 52
// and -1 gives 255, 255. A missing "keys" leaves the list empty and is no fault; an entry that is
// no integer is one.
bool readKeyBytes(const rapidjson::Value& global, std::vector<std::uint8_t>& bytes)
{
    const auto* keys = memberOf(global, "keys");
    if (!keys)
        return true;
    if (!keys->IsArray())
        return false;
    for (const auto& key : keys->GetArray())
    {
        if (!key.IsInt64())
            return false;
        const auto value = std::uint64_t(key.GetInt64());
        bytes.push_back(std::uint8_t(value >> 8));
        bytes.push_back(std::uint8_t(value));
    }
    return true;
}

// A port option when given, otherwise the global note's member.
const rapidjson::Value* chooseSetting(const rapidjson::Value& portOptions, const char* optionName,
                                      const rapidjson::Value& global, const char* globalName, bool& fromPort)
{
    fromPort = false;
    if (const auto* option = memberOf(portOptions, optionName))
    {
        fromPort = true;
        return option;
    }
    return memberOf(global, globalName);
}

// Sets portOptionsAtFault only on failure, and to true only when the rejected value came from the
// port options. A bad port option does not fall back to the global member.
bool readCanAddress(const rapidjson::Value& portOptions, const rapidjson::Value& global, const char* option,
                    const char* globalName, const char* failure, std::uint32_t& id, bool& extended,
                    bool& portOptionsAtFault)
{
    bool fromPort = false;
    const auto* value = chooseSetting(portOptions, option, global, globalName, fromPort);
    if (value && value->IsString() && parseCanId(std::string(value->GetString(), value->GetStringLength()), id, extended))
        return true;
    portOptionsAtFault = fromPort;
    return fail(failure);
}

bool readCanRecord(const rapidjson::Value& portOptions, const rapidjson::Value& global, CanConfiguration& can,
                   bool& portOptionsAtFault, bool& bitrateFromPortOptions)
{
    bool fromPort = false;
    const auto* rate = chooseSetting(portOptions, "bitrate", global, "baudrate", fromPort);
    std::string rateText;
    // A port option may be a string or another JSON value: the number 500000 becomes the text
    // "500000" and goes through the same parser. The global note must hold a string.
    if (fromPort)
        rateText = rate->IsString() ? std::string(rate->GetString(), rate->GetStringLength()) : toCompactJson(*rate);
    else if (rate && rate->IsString())
        rateText.assign(rate->GetString(), rate->GetStringLength());
    else
        return fail("Invalid CAN bit-rate settings.");

    CanBitTiming timing;
    if (!timing.parse(rateText))
    {
        portOptionsAtFault = fromPort;
        return fail(timing.error);
    }
    can.bitrate = timing.nominal.rate;
    // Only a timing that is more than a plain classic rate is carried as text; canRate() later
    // writes "bit_timing" when that text is not empty.
    if (!timing.isPlainClassic())
        can.bitTiming = timing.toString();
    bitrateFromPortOptions = fromPort;

    // The target address becomes the transmit identifier and the source address the receive
    // identifier. TA is read first, so when both are bad the TA reason is reported.
    return readCanAddress(portOptions, global, "ta", "target_address", "Invalid TA settings.", can.txId,
                          can.txExtended, portOptionsAtFault) &&
           readCanAddress(portOptions, global, "sa", "source_address", "Invalid SA settings.", can.rxId,
                          can.rxExtended, portOptionsAtFault);
}

bool rewriteLoaderNote(ProgData& image, rapidjson::Document& note, const LegacyStage& stage)
{
    rapidjson::Document settings;
    if (!parseJson(settings, stage.settings) || !settings.IsObject())
        return fail("JSON parse error.");
    auto& allocator = note.GetAllocator();
    auto& loader = note["loader"];
    // The caller's pointers into the old members are of no use after this, so the stage must have
    // been converted before.
    loader.RemoveAllMembers();
    loader.AddMember("id", rapidjson::Value(stage.loaderName.c_str(), allocator), allocator);
    // A deep copy into the note's allocator, since `settings` ends with this function.
    loader.AddMember("settings", rapidjson::Value(settings, allocator), allocator);
    image.replaceDefinition("loader", toCompactJson(note));
    return true;
}

// Parses its own copy of the global note, and writes back only after both texts have parsed, so a
// fault here leaves the stored note as it was.
bool rewriteGlobalNote(ProgData& image, const std::string& targetAccess)
{
    rapidjson::Document note;
    if (!parseJson(note, image.getDefinition("global")) || !globalObjectOf(note))
        return fail("JSON parse error.");
    rapidjson::Document entry;
    if (!parseJson(entry, targetAccess))
    {
        Logging() << "JSON parse error.";
        return fail("JSON parse error.");
    }
    auto& allocator = note.GetAllocator();
    auto& global = note["global"];
    const bool can = std::string(global["com_if"].GetString()) == "can";
    global.RemoveMember("keys");
    global.RemoveMember("target_access"); // one entry only: readers would see either of two
    global.AddMember("target_access", rapidjson::Value(entry, allocator), allocator);
    // The addresses of a CAN job now stand in the stage settings as "txid" and "rxid".
    if (can)
    {
        global.RemoveMember("source_address");
        global.RemoveMember("target_address");
    }
    image.replaceDefinition("global", toCompactJson(note));
    return true;
}

} // namespace

std::string legacyConversionError()
{
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return gError;
}

std::string makeTargetAccessEntry(const std::string& module, const std::vector<std::uint8_t>& keyBytes)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("module");
    writer.String(module.c_str(), rapidjson::SizeType(module.size()));
    writer.Key("params");
    writer.StartObject();
    writer.Key("key");
    writer.StartArray();
    for (const auto byte : keyBytes)
        writer.Uint(byte);
    writer.EndArray();
    writer.EndObject();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Works on a lowercase copy: the final "x" is taken off first, then "$" becomes "0x", then the
// prefix selects base 16. "$7E0x" turns into "$7e0", "0x7e0" and "7e0": identifier 2016, extended.
// "2016" stays decimal and gives the same number, not extended.
bool parseCanId(const std::string& text, std::uint32_t& id, bool& extended)
{
    std::string digits;
    for (const char c : text)
        digits += char(std::tolower(static_cast<unsigned char>(c)));
    extended = !digits.empty() && digits.back() == 'x';
    if (extended)
        digits.pop_back();
    const auto dollar = digits.find('$');
    if (dollar != std::string::npos)
        digits.replace(dollar, 1, "0x");
    unsigned base = 10;
    if (digits.compare(0, 2, "0x") == 0)
    {
        base = 16;
        digits.erase(0, 2);
    }

    // An identifier without digits ("", "0x") has always read as 0.
    if (digits.empty())
    {
        id = 0;
        return true;
    }
    return readUnsignedDigits(digits, base, id);
}

bool convertLegacyJob(const LoaderStageList& stages, const std::string& document, bool& portOptionsAtFault,
                      bool& bitrateFromPortOptions)
{
    portOptionsAtFault = false;
    bitrateFromPortOptions = false;

    rapidjson::Document options;
    if (document.empty())
        options.SetObject();
    else if (!parseJson(options, document) || !options.IsObject())
        return fail("Options parse error.");
    // Port options that are absent or no object count as empty, so the CAN settings then come from
    // the global note.
    static const rapidjson::Value noPortOptions(rapidjson::kObjectType);
    const auto* portOptions = memberOf(options, "port_options");
    if (!portOptions || !portOptions->IsObject())
        portOptions = &noPortOptions;

    if (stages.empty() || !stages.front())
        return fail("JSON parse error.");
    rapidjson::Document globalNote;
    if (!parseJson(globalNote, stages.front()->getDefinition("global")))
        return fail("JSON parse error.");
    const auto* global = globalObjectOf(globalNote);
    std::vector<std::uint8_t> keyBytes;
    if (!global || !readKeyBytes(*global, keyBytes))
        return fail("JSON parse error.");
    const std::string comIf((*global)["com_if"].GetString(), (*global)["com_if"].GetStringLength());

    std::unique_ptr<CanConfiguration> can;
    if (comIf == "can")
    {
        can = std::make_unique<CanConfiguration>();
        if (!readCanRecord(*portOptions, *global, *can, portOptionsAtFault, bitrateFromPortOptions))
            return false;
    }

    std::string targetAccess;
    for (const auto& image : stages)
    {
        rapidjson::Document note;
        if (!parseJson(note, image->getDefinition("loader")))
            return fail("JSON parse error.");
        const auto* loader = memberOf(note, "loader");
        const auto* id = loader ? memberOf(*loader, "id") : nullptr;
        if (!loader || !loader->IsObject() || !id || !id->IsString())
            return fail("JSON parse error.");
        LegacyLoaderOptions legacy;
        if (!legacy.read(*loader))
            return fail("JSON parse error.");

        const std::string identifier(id->GetString(), id->GetStringLength());
        LegacyStage stage;
        std::string error;
        if (!convertLegacyStage({identifier, legacy, *loader, stages.size(), comIf, can.get()}, stage, error))
            return fail(error);
        // The last stage that names a module wins: with none from the first stage and
        // "DirectTargetAccess" from the second, the entry is the second's.
        if (!stage.targetAccessModule.empty())
            targetAccess = makeTargetAccessEntry(stage.targetAccessModule, keyBytes);
        if (!rewriteLoaderNote(*image, note, stage))
            return false;
    }

    if (!targetAccess.empty() && !rewriteGlobalNote(*stages.front(), targetAccess))
        return false;
    return true;
}
