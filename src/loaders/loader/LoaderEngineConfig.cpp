/*
 * Turns the notes of the stage images into what the engine sets its loaders up with: the chip and
 * global texts, the interface name, the CAN side and lists that run parallel to the stages. The
 * parse first looks at stage 0 and has a job of the older generation converted, then takes chip
 * and global from stage 0 and walks the stages in list order. Entry i of each list belongs to
 * stage i, and the set-up code indexes them that way. The first problem ends the parse with its
 * reason in error, and whatever was filled until then stays in place.
 */
#include "loaders/loader/LoaderEngineConfig.h"

#include "image/JsonParse.h"
#include "image/Logging.h"
#include "loaders/loader/LegacyJobConversion.h"
#include "loaders/loader/LoaderProtocols.h"
#include "image/JsonSecretRedaction.h"

namespace {

// Null stands both for a missing member and for a value that is not an object, so lookups can be
// chained without a type check between them; FindMember may be called on objects only. The pointer
// refers into the caller's document and is valid no longer than that.
const rapidjson::Value* memberOf(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject())
        return nullptr;
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// The "loader" object of a note, when it holds "id" as a string.
const rapidjson::Value* loaderObjectOf(const rapidjson::Document& note)
{
    const auto* loader = memberOf(note, "loader");
    const auto* id = loader ? memberOf(*loader, "id") : nullptr;
    return id && id->IsString() ? loader : nullptr;
}

// The error text depends on the cause: an absent or non-object member gives the caller's text, a
// bad id or isext inside it a parse error. IsInt admits values up to 2147483647, enough for 29-bit
// identifiers. Both outputs are written only after both inputs have passed.
bool readCanId(const rapidjson::Value& settings, const char* name, const char* missing, std::uint32_t& id,
               bool& extended, std::string& error)
{
    const auto* object = memberOf(settings, name);
    if (!object || !object->IsObject())
    {
        error = missing;
        return false;
    }
    const auto* idValue = memberOf(*object, "id");
    const auto* isext = memberOf(*object, "isext");
    if (!idValue || !idValue->IsInt() || !isext || !isext->IsBool())
    {
        error = "JSON parse error.";
        return false;
    }
    id = std::uint32_t(idValue->GetInt());
    extended = isext->GetBool();
    return true;
}

bool readCanSettings(const rapidjson::Value& loader, CanConfiguration& can, std::string& error)
{
    const auto* settings = memberOf(loader, "settings");
    if (!settings || !settings->IsObject())
    {
        error = "Missing 'settings' object.";
        return false;
    }
    const auto* rates = memberOf(*settings, "baudrate");
    if (!rates || !rates->IsArray())
    {
        error = "Missing 'baudrate' field.";
        return false;
    }
    // An empty list is accepted and leaves the bitrate at 0. Of several entries the first one
    // counts: [500000, 2000000] gives 500000.
    if (!rates->Empty())
    {
        if (!(*rates)[0].IsUint())
        {
            error = "JSON parse error.";
            return false;
        }
        can.bitrate = (*rates)[0].GetUint();
    }
    const auto* timing = memberOf(*settings, "bit_timing");
    if (timing && timing->IsString())
        can.bitTiming.assign(timing->GetString(), timing->GetStringLength());
    return readCanId(*settings, "rxid", "Missing 'rxid' field.", can.rxId, can.rxExtended, error) &&
           readCanId(*settings, "txid", "Missing 'txid' field.", can.txId, can.txExtended, error);
}

} // namespace

bool loaderIdOf(const std::string& note, std::string& id)
{
    rapidjson::Document document;
    if (!parseJson(document, note))
        return false;
    const auto* loader = loaderObjectOf(document);
    if (!loader)
        return false;
    // Indexing needs no further check, because loaderObjectOf returns an object only when its id
    // is a string.
    const auto& value = (*loader)["id"];
    id.assign(value.GetString(), value.GetStringLength());
    return true;
}

bool LoaderEngineConfig::parse(const LoaderStageList& stages, const std::string& document)
{
    std::string firstId;
    if (stages.empty() || !stages.front() || !loaderIdOf(stages.front()->getDefinition("loader"), firstId))
    {
        error = "JSON parse error.";
        return false;
    }

    bool bitrateFromPortOptions = false;
    // Runs ahead of the reads below because it works on the same stage images, from which chip,
    // global and the loader notes are then taken.
    if (firstId.compare(0, 5, "JAVA.") == 0 &&
        !convertLegacyJob(stages, document, portOptionsAtFault, bitrateFromPortOptions))
    {
        error = legacyConversionError();
        Logging() << "Unable to convert from Java.";
        return false;
    }

    const auto& first = *stages.front();
    chip = first.getDefinition("chip");
    Logging() << "LoaderEngineConfig::parse: " << chip;
    global = first.getDefinition("global");
    // The global note carries passwords and unlock keys.
    Logging() << "LoaderEngineConfig::parse: " << redactJsonSecrets(global);

    rapidjson::Document globalNote;
    const auto* globalObject = parseJson(globalNote, global) ? memberOf(globalNote, "global") : nullptr;
    const auto* comIfValue = globalObject ? memberOf(*globalObject, "com_if") : nullptr;
    if (!comIfValue || !comIfValue->IsString())
    {
        error = "JSON parse error.";
        return false;
    }
    comIf.assign(comIfValue->GetString(), comIfValue->GetStringLength());

    loaderNames.clear();
    packetProtocols.clear();
    netLayers.clear();
    loaderTexts.clear();
    for (std::size_t index = 0; index < stages.size(); ++index)
    {
        rapidjson::Document note;
        const auto* loader = parseJson(note, stages[index]->getDefinition("loader")) ? loaderObjectOf(note) : nullptr;
        if (!loader)
        {
            error = "JSON parse error.";
            return false;
        }
        // The CAN settings come from the last entry alone, the stage that runs first: with three
        // stages that is index 2. The other stages' settings are not read for CAN.
        if (comIf == "can" && index + 1 == stages.size())
        {
            auto configuration = std::make_unique<CanConfiguration>();
            configuration->bitrateFromPortOptions = bitrateFromPortOptions;
            if (!readCanSettings(*loader, *configuration, error))
                return false;
            can = std::move(configuration);
        }
        const std::string id((*loader)["id"].GetString(), (*loader)["id"].GetStringLength());
        loaderTexts.push_back(toCompactJson(*loader));
        loaderNames.push_back(id);
        std::string packetProtocol, netLayer;
        if (!protocolsOfLoader(id, packetProtocol, netLayer))
        {
            error = "Unknown loader: '" + id + "'.";
            return false;
        }
        packetProtocols.push_back(packetProtocol);
        netLayers.push_back(netLayer);
    }
    return true;
}
