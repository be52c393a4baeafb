// Driver initialisation of one core: the core's settings checked and handed to GTI_INIT_EX with the board
// file, and the XDS110 firmware update that the driver may ask for first.
#include "kxemu/emu/ti_emu/GtiWrapper.h"

#include "image/JsonParse.h"

#include <boost/format.hpp>

#include <exception>
#include <vector>

namespace {

const char* const kFirmwareNotSupported = "Emulator firmware version not supported. Please see the Torvex user "
                                          "manual for how to update the emulator firmware.";

// What GTI_INIT_EX needs of one core's settings ({"params": {...}}).
struct CoreSettings
{
    std::string core;
    std::int32_t apSelectNumber = 0;
    // Runs in step with propertyValues: entry i of both belongs to the same property.
    std::vector<std::string> propertyNames;
    std::vector<std::string> propertyValues;
};

// Empty on success, else the reason the settings cannot be used.
std::string readCoreSettings(const std::string& text, CoreSettings& settings)
{
    rapidjson::Document document;
    if (!parseJson(document, text))
        return str(boost::format("The driver settings are not valid JSON: %1%.") % jsonErrorText(document));
    if (!document.IsObject())
        return "The driver settings must be a JSON object.";
    const auto params = document.FindMember("params");
    // Only "params" and its "core" are required; the access port number stays 0 and the property
    // lists stay empty when their fields are absent.
    if (params == document.MemberEnd() || !params->value.IsObject())
        return "The driver settings lack a 'params' object.";

    const auto& object = params->value;
    const auto core = object.FindMember("core");
    if (core == object.MemberEnd() || !core->value.IsString())
        return "Field 'params.core' must be a string.";
    settings.core.assign(core->value.GetString(), core->value.GetStringLength());

    const auto apSelect = object.FindMember("apSelectNumber");
    if (apSelect != object.MemberEnd())
    {
        // A number written with a fraction or an exponent reads as a double, never as an Int64.
        if (!apSelect->value.IsInt64())
            return "Field 'params.apSelectNumber' must be an integer.";
        settings.apSelectNumber = static_cast<std::int32_t>(apSelect->value.GetInt64());
    }

    const auto properties = object.FindMember("properties");
    // A "properties" member that is not an array counts as absent, but one bad entry inside an
    // array refuses the whole settings.
    if (properties != object.MemberEnd() && properties->value.IsArray())
    {
        for (const auto& property : properties->value.GetArray())
        {
            const auto name = property.IsObject() ? property.FindMember("name") : property.MemberEnd();
            const auto value = property.IsObject() ? property.FindMember("value") : property.MemberEnd();
            if (!property.IsObject() || name == property.MemberEnd() || value == property.MemberEnd() ||
                !name->value.IsString() || !value->value.IsString())
                return "Each property must be an object with 'name' and 'value' string fields.";
            settings.propertyNames.emplace_back(name->value.GetString(), name->value.GetStringLength());
            settings.propertyValues.emplace_back(value->value.GetString(), value->value.GetStringLength());
        }
    }
    return {};
}

} // namespace

// Needs a successful loadDriver first. On success the driver's instance is in mTable->handle,
// which is what isReady tests; on failure mLastError holds the reason. With `autoUpdate` set, a
// probe that asks for new firmware is updated and the initialisation is tried once more.
bool GtiWrapper::initDriver(const std::string& boardFile, const std::string& settingsText, bool autoUpdate)
{
    CoreSettings settings;
    try
    {
        const std::string refusal = readCoreSettings(settingsText, settings);
        if (!refusal.empty())
            return fail(refusal);
    }
    catch (const std::exception& error)
    {
        return fail(std::string("Unable to read the driver settings: ") + error.what());
    }
    // The table is emptied by unloadDriver, so this entry is null until a driver has been bound.
    if (!mTable->GTI_INIT_EX)
        return fail("The emulation driver is not initialized.");

    // The texts and pointer arrays live until GTI_INIT_EX returns.
    std::vector<const char*> names;
    std::vector<const char*> values;
    // The pointers lead into the strings held by `settings`, which must not be changed or moved
    // from here on.
    for (std::size_t i = 0; i < settings.propertyNames.size(); ++i)
    {
        names.push_back(settings.propertyNames[i].c_str());
        values.push_back(settings.propertyValues[i].c_str());
    }
    // Value-initialised, so the reserved fields reach the driver as zeros.
    GtiInitRecord record{};
    record.kind = gti::kInitRecordKind;
    record.length = sizeof(GtiInitRecord);
    record.boardFile = boardFile.c_str();
    record.dummy = "DUMMY";
    record.propertyCount = static_cast<std::uint32_t>(names.size());
    // Set to null explicitly, since data() of an empty vector need not be null.
    record.propertyNames = names.empty() ? nullptr : names.data();
    record.propertyValues = values.empty() ? nullptr : values.data();

    // The driver writes its instance straight into the table through the last argument.
    if (mTable->GTI_INIT_EX(0, settings.core.c_str(), settings.apSelectNumber, boardFile.c_str(), 0, 0, 0, &record,
                            &mTable->handle) == 0)
        return true;

    std::string shortText;
    // Uses readGtiError and not getGtiErrorString, which would answer only the "not initialized"
    // text if the failed call left no instance. It must also come before the handle is cleared
    // below, because the handle is passed to the driver's error call.
    mLastError = readGtiError(mLastDriverErrorCode, shortText);
    // Both signs are required; the same code with another short text is treated as an ordinary
    // failure.
    const bool updateAsked = mLastDriverErrorCode == gti::kFirmwareUpdateRequired && shortText == "Update";
    if (updateAsked && autoUpdate && mTable->GTI_SETERRRESPONSE)
        return updateFirmwareAndRetry(boardFile, settingsText);
    // Reached when updating is not allowed, when the driver lacks GTI_SETERRRESPONSE, or when the
    // retry asks for an update again. The driver's message then gives way to the hint about the
    // manual.
    if (updateAsked)
        mLastError = kFirmwareNotSupported;
    // A failed call may have left an instance; clearing it makes isReady refuse later calls.
    mTable->handle = nullptr;
    return false;
}

// Called by initDriver only after it has checked that GTI_SETERRRESPONSE is bound, and while the
// handle of the failed attempt is still in the table.
bool GtiWrapper::updateFirmwareAndRetry(const std::string& boardFile, const std::string& settingsText)
{
    reportStatus("Updating debug probe firmware. This takes about a minute; do not disconnect the probe.", 1);
    // Returns when the driver has updated the probe, with the instance that GTI_INIT_EX left.
    mTable->GTI_SETERRRESPONSE(mTable->handle, 0, gti::kFirmwareUpdateRequired);
    reportStatus("Debug probe firmware update completed. Reconnecting...", 0);
    // Passing false bounds the recursion: a second request for an update ends in a failure, not in
    // another round. The settings are read afresh from their text.
    return initDriver(boardFile, settingsText, false);
}
