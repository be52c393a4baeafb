// Configuration forms: the layout, field definitions, defaults and form logic made at first activation.
#include "torvex/targets/TorvexConfigurator.h"

#include "image/JsonParse.h"
#include "torvex/targets/ChipDef.h"
#include "utils/Base64.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/format.hpp>

namespace {

// Run by the user interface with the form's current values in `input`: smart sector selection decides the
// sectors itself, so the selector is disabled while it is on.
const char* const kFormLogic =
    "local sector_mask = {}\n"
    "if input.smart_sector then\n"
    "    sector_mask.enabled = false\n"
    "else\n"
    "    sector_mask.enabled = true\n"
    "end\n"
    "return { sector_mask = sector_mask }\n";

const char* const kSectorCaption = "Flash sectors to be erased";

// Writes which fields the form shows and in what order; their definitions are written separately
// by createForm under the same names. With no package, no CAN, crcmode 1 and one loader, the
// single section has the title "" and the fields keys, sector_mask and smart_sector.
void writeLayout(FormJsonWriter& writer, bool package, bool can, int crcmode, bool severalLoaders)
{
    writer.StartObject();
    writer.Key("id");
    writer.String("configuration");
    writer.Key("sections");
    writer.StartArray();
    writer.StartObject();
    writer.Key("title");
    writer.String(can ? "General" : "");
    writer.Key("fields");
    writer.StartArray();
    writer.String("keys");
    writer.String("sector_mask");
    // createForm defines these fields under the same condition, so the layout does not name one
    // that has no definition.
    if (!package)
    {
        writer.String("smart_sector");
        // Offered only while the global settings fix no CRC mode; -1 stands for a missing or
        // non-integer "crcmode".
        if (crcmode == -1)
            writer.String("append_crc");
        if (severalLoaders)
            writer.String("allow_otp");
    }
    writer.EndArray();
    writer.EndObject();
    if (can)
    {
        writer.StartObject();
        writer.Key("title");
        writer.String("CAN");
        writer.Key("fields");
        // These names must match the ones createForm passes to writeCanField.
        writeFormStringArray(writer, {"baudrate", "target_address", "source_address"});
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

// The eight 16-bit bootloader access keys of a single-loader configuration.
void writeOwnKeys(FormJsonWriter& fields, FormJsonWriter& values)
{
    fields.Key("keys");
    fields.StartObject();
    fields.Key("label");
    fields.String("Bootloader access:");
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
    // Eight labels, "Key 0" to "Key 7", one for each default value written below; change both
    // loops together.
    for (int i = 0; i < 8; ++i)
        fields.String((boost::format("Key %1%") % i).str().c_str());
    fields.EndArray();
    fields.Key("row_width");
    fields.Int(4);
    fields.EndObject();

    values.Key("keys");
    values.StartArray();
    // 65535 is 0xFFFF, the largest 16-bit value.
    for (int i = 0; i < 8; ++i)
        values.Uint(65535);
    values.EndArray();
}

// Writes the definition to `fields` and the default to `values` under the same name. Both writers
// must have an object open, since each call adds one member to each.
void writeBoolField(FormJsonWriter& fields, FormJsonWriter& values, const char* name, const char* label, bool value)
{
    fields.Key(name);
    fields.StartObject();
    fields.Key("label");
    fields.String(label);
    fields.Key("type");
    fields.String("bool");
    fields.EndObject();
    values.Key(name);
    values.Bool(value);
}

// Works like writeBoolField, but the default is stored as a JSON string even when it looks like a
// number, for example "500000" for the bit rate.
void writeCanField(FormJsonWriter& fields, FormJsonWriter& values, const char* name, const char* label,
    const char* validator, int width, const char* value)
{
    fields.Key(name);
    fields.StartObject();
    fields.Key("label");
    fields.String(label);
    fields.Key("type");
    fields.String("text");
    fields.Key("validator");
    fields.String(validator);
    fields.Key("field_width");
    fields.Int(width);
    fields.EndObject();
    values.Key(name);
    values.String(value);
}

// The identifier of a loader text {"loader": {"id": "..."}}; false when it has none.
bool loaderIdOf(const std::string& loaderText, std::string& id)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, loaderText))
        return false;
    const auto loader = document.FindMember("loader");
    if (loader == document.MemberEnd() || !loader->value.IsObject())
        return false;
    const auto member = loader->value.FindMember("id");
    if (member == loader->value.MemberEnd() || !member->value.IsString())
        return false;
    id.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

// The global settings with every default they lack added after their own members.
bool mergeDefaults(const std::string& global, const std::string& defaults, std::string& data)
{
    rapidjson::Document merged;
    rapidjson::Document added;
    if (!parseJsonObject(merged, global) || !parseJsonObject(added, defaults))
        return false;
    for (auto& member : added.GetObject())
    {
        // The global settings win over the defaults, compared by top-level name only.
        // {"smart_sector":false} merged with {"smart_sector":true,"allow_otp":false} gives
        // {"smart_sector":false,"allow_otp":false}. Name and value are copied into `merged`,
        // because `added` owns the originals and ends with this function.
        if (!merged.HasMember(member.name))
            merged.AddMember(rapidjson::Value(member.name, merged.GetAllocator()),
                rapidjson::Value(member.value, merged.GetAllocator()), merged.GetAllocator());
    }
    data = toCompactJson(merged);
    return true;
}

} // namespace

// Produces the form document and the initial settings that activate stores in a new record. A
// template with its own editor text supplies both directly; otherwise they are generated from the
// kernel's loaders, the chip and the global settings. `form` and `data` are written only on
// success, so a failure part way leaves the caller's strings alone.
bool TorvexConfigurator::createForm(std::string name, std::string& form, std::string& data)
{
    std::string key, kernelKey, chipName;
    if (!getReferences(name, key, kernelKey, chipName))
        return false;
    const auto& configTemplate = *mTemplates.at(key);
    if (!configTemplate.mEditor.empty())
    {
        // The template's own form is used as it stands, and no defaults are merged into its
        // settings.
        form = configTemplate.mEditor;
        data = configTemplate.mGlobal;
        return true;
    }
    const ChipDef& chip = *mChips.at(chipName);
    const auto& kernel = *mKernelDefs.at(kernelKey);

    std::string loaderId;
    // A generated form needs at least one loader, and the first must have a string "id", because
    // that identifier decides below whether the CAN fields appear.
    if (kernel.mLoaders.empty() || !loaderIdOf(kernel.mLoaders.front(), loaderId))
        return fail("JSON parse error.");
    rapidjson::Document global;
    if (!parseJsonObject(global, configTemplate.mGlobal))
        return fail("JSON parse error.");
    const auto crcMember = global.FindMember("crcmode");
    const int crcmode = crcMember != global.MemberEnd() && crcMember->value.IsInt() ? crcMember->value.GetInt() : -1;

    const bool severalLoaders = kernel.mLoaders.size() > 1;
    const bool package = mPackageSelected;
    // A case-sensitive search anywhere in the first loader's identifier; identifiers of further
    // loaders have no influence.
    const bool can = loaderId.find("UDS") != std::string::npos || loaderId.find("Xcbl") != std::string::npos;

    rapidjson::StringBuffer layoutText;
    FormJsonWriter layout(layoutText);
    writeLayout(layout, package, can, crcmode, severalLoaders);

    rapidjson::StringBuffer fieldsText;
    rapidjson::StringBuffer defaultsText;
    FormJsonWriter fields(fieldsText);
    FormJsonWriter defaults(defaultsText);
    // `fields` and `defaults` are filled side by side, one member each per field. Both objects
    // stay open until every field is written and must be closed before their texts are used below.
    fields.StartObject();
    defaults.StartObject();
    // With several loaders the chip describes the key fields; a single loader gets the eight
    // generic 16-bit keys.
    if (severalLoaders)
    {
        if (!chip.getCsmKeyConfigurator(fields, defaults))
            return fail("Unable to create keys form.");
    }
    else
        writeOwnKeys(fields, defaults);
    if (!chip.getErasableSectorSelector(kSectorCaption, fields, defaults))
        return fail("Unable to create sectors form.");
    if (!package)
    {
        // All three get a definition and a default even when the layout leaves out allow_otp or
        // append_crc, so the settings carry a value for each. The append_crc default is true for
        // crcmode 1 and false for any other value, including the -1 of a missing one.
        writeBoolField(fields, defaults, "smart_sector", "Smart sector selection", true);
        writeBoolField(fields, defaults, "allow_otp", "Allow OTP Programming", false);
        writeBoolField(fields, defaults, "append_crc", "Append CRC", crcmode == 1);
    }
    if (can)
    {
        writeCanField(fields, defaults, "baudrate", "Bit-rate", "canbaud", 10, "500000");
        writeCanField(fields, defaults, "target_address", "TA", "canid", 5, "0x770");
        writeCanField(fields, defaults, "source_address", "SA", "canid", 5, "0x778");
    }
    fields.EndObject();
    defaults.EndObject();

    // The logic travels as Base64 text, and getConfigForm returns it still encoded.
    const std::string script64 = encodeBase64(kFormLogic);
    rapidjson::StringBuffer documentText;
    FormJsonWriter document(documentText);
    document.StartObject();
    document.Key("form");
    // RawValue inserts the finished text without checking it, so layout and fields must already be
    // complete JSON objects here.
    document.RawValue(layoutText.GetString(), layoutText.GetSize(), rapidjson::kObjectType);
    document.Key("fields");
    document.RawValue(fieldsText.GetString(), fieldsText.GetSize(), rapidjson::kObjectType);
    document.Key("script64");
    document.String(script64.data(), static_cast<rapidjson::SizeType>(script64.size()));
    document.EndObject();
    if (!document.IsComplete())
        return false;

    std::string merged;
    // The template's settings come first and keep their values; the form's defaults only fill the
    // gaps.
    if (!mergeDefaults(configTemplate.mGlobal, defaultsText.GetString(), merged))
        return fail("JSON parse error.");
    form.assign(documentText.GetString(), documentText.GetSize());
    data = merged;
    return true;
}

// Splits the active record's form document into the parts a user interface needs: "form" becomes
// the layout, "script64" the script. With nothing active it returns before touching the outputs.
void TorvexConfigurator::getConfigForm(std::string& fields, std::string& layout, std::string& script, std::string& data)
{
    std::string key, kernel, chip;
    if (!resolveActive(key, kernel, chip))
        return;
    const auto& record = *mConfigs.at(key);
    data = record.mData;
    // Set before parsing, so a form text that is not a JSON object still gives an empty layout and
    // script next to the settings.
    layout = "{}";
    script.clear();

    rapidjson::Document document;
    if (!parseJsonObject(document, record.mForm))
        return;
    const auto formMember = document.FindMember("form");
    const auto fieldsMember = document.FindMember("fields");
    // Layout and field definitions are taken together or not at all, since the layout refers to
    // the fields by name.
    if (formMember != document.MemberEnd() && fieldsMember != document.MemberEnd())
    {
        layout = toCompactJson(formMember->value);
        fields = toCompactJson(fieldsMember->value);
    }
    const auto scriptMember = document.FindMember("script64");
    if (scriptMember != document.MemberEnd() && scriptMember->value.IsString())
        script.assign(scriptMember->value.GetString(), scriptMember->value.GetStringLength());
}
