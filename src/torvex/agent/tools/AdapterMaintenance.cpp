// adapter_maintenance: the TI utility command lines that set a debug probe's serial number or update its
// firmware. Nothing is run; the user runs the lines in a shell, so the values put into them are checked
// first.
#include "torvex/agent/tools/EngineTools.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/ToolSchemas.h"
#include "torvex/impl/Torvex.h"

#include <locale>
#include <vector>

namespace agent {

namespace {

const char* const kAdapterMaintenanceDescription =
    "Return the exact TI EmuPack command-line steps to change a JTAG probe's serial number or update its "
    "firmware (Torvex manual section 4.4.1). Torvex does not run these; the user or agent runs the returned "
    "commands. Read the notes: some steps put the probe into DFU mode and must be run with care.";

// Entered before composeSteps runs, so it comes first among the notes and is kept even when the
// adapter or action is unknown.
const char* const kRelativePathNote =
    "ccs-base-path is not set, so the utility paths below are relative. Set it with set_ccs_base_path to obtain "
    "absolute command paths.";
const char* const kRunThemYourselfNote =
    "Torvex does not run these commands; run them yourself (or have the agent run them) in a terminal.";
// The names listed here, in the input schema and in the comparisons of composeSteps have to be
// changed together.
const char* const kUnknownPair =
    "Unknown adapter/action. adapter must be one of xds110, xds100, xds2xx; action must be set-serial-number or "
    "update-firmware.";
const char* const kBadSerial = "'serial_number' may hold only letters, digits, '-' and '_'.";
const char* const kBadFirmware =
    "'firmware' holds a character that cannot be passed safely in the printed command; rename the file.";

// Lets "XDS110" match the lower-case names in composeSteps. The tolower overload of <locale> takes
// a char, so bytes above 0x7f need no cast as they would with the C function.
std::string lowerCase(std::string text)
{
    const std::locale locale;
    for (char& c : text)
        c = std::tolower(c, locale);
    return text;
}

// Adds the quotes but escapes nothing, so a firmware path has to pass isSafeFirmware before it
// comes here.
std::string doubleQuoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// The serial number stands unquoted in its command line: plain ASCII letters, digits, '-' and '_' only.
bool isSafeSerial(const std::string& serial)
{
    // Explicit ranges keep the result independent of the locale. "AB-12" passes, "AB 12" fails at
    // the space. An empty serial passes too; toolAdapterMaintenance then prints a placeholder.
    for (const unsigned char c : serial)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        if (!plain)
            return false;
    }
    return true;
}

// The firmware path stands between double quotes, where these characters would still be interpreted.
bool isSafeFirmware(const std::string& firmware)
{
    // The unsigned type matters: as negative chars, the bytes of UTF-8 letters would fall below
    // 0x20 and be refused. Spaces pass because the path is quoted. The backslash does not, so
    // C:/fw.bin is accepted and C:\fw.bin is refused.
    for (const unsigned char c : firmware)
        if (c == '"' || c == '$' || c == '`' || c == '\\' || c == '!' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The commands are in the order in which they are to be run. The notes may already hold an entry
// when composeSteps adds its own.
struct Steps
{
    std::vector<std::string> commands;
    std::vector<std::string> notes;
};

// The commands and notes of one adapter and action; false for a pair that has none.
bool composeSteps(const std::string& adapter, const std::string& action, const std::string& dir,
    const std::string& serial, std::string firmware, Steps& steps)
{
    // Once the action is checked, !setSerial means update-firmware in all the branches below.
    // Nothing is added to `steps` on either path that returns false, so the caller can still use
    // what it put there.
    const bool setSerial = action == "set-serial-number";
    if (!setSerial && action != "update-firmware")
        return false;
    auto& commands = steps.commands;
    auto& notes = steps.notes;
    if (adapter == "xds110")
    {
        const std::string xdsdfu = doubleQuoted(joinPath(dir, "xds110/xdsdfu"));
        // Both actions need the probe in DFU mode, so this command comes before the one that sets
        // the serial number or loads the firmware.
        commands.push_back(xdsdfu + " -m");
        if (setSerial)
        {
            // With serial A1B2 the line ends in -s A1B2 -r. The value is not quoted, which is why
            // isSafeSerial allows no space or shell character.
            commands.push_back(xdsdfu + " -s " + serial + " -r");
            notes.emplace_back("The serial number is up to 8 characters with no spaces (-s replaces the whole serial; "
                               "-n sets a 4-character suffix and preserves any board prefix).");
            notes.emplace_back("'-m' switches the probe into DFU mode (required to change the serial number); '-r' "
                               "resets it afterwards so it re-enumerates.");
            return true;
        }
        // `firmware` is a parameter by value so that the default can replace it. The default is a
        // pattern and not a real file: the user has to fill in <version>, as the note explains.
        if (firmware.empty())
        {
            firmware = joinPath(dir, "xds110/firmware_<version>.bin");
            notes.emplace_back(
                "No firmware path was given; use the firmware_*.bin image shipped in the xds110 directory of the "
                "EmuPack.");
        }
        commands.push_back(xdsdfu + " -f " + doubleQuoted(firmware) + " -r");
        notes.emplace_back("'-m' enters DFU mode (required to download firmware); '-r' resets on completion.");
        return true;
    }
    if (adapter == "xds100")
    {
        // Neither branch uses `serial` or `firmware`. An update gives a note and no command, yet
        // returns true, since the pair is known and there is simply nothing to run.
        if (setSerial)
        {
            commands.push_back(doubleQuoted(joinPath(dir, "xds100serial")));
            notes.emplace_back("XDS100 serial numbers live in the FTDI EEPROM; run xds100serial and follow its "
                               "prompts. See Torvex manual section 4.4.1 (use search_docs/get_section).");
        }
        else
            notes.emplace_back(
                "XDS100 probes are FTDI-based and have no field-updatable firmware; no action is required.");
        return true;
    }
    if (adapter == "xds2xx")
    {
        const std::string conf = doubleQuoted(joinPath(dir, "xds2xx/xds2xx_conf"));
        if (setSerial)
        {
            // Only switches the feature on; `serial` is not used here, and the note sends the user
            // to the manual for the value.
            commands.push_back(conf + " set xds2xxu 0 EnableUSBSerial=true");
            notes.emplace_back("EnableUSBSerial=true turns on serial-number-based multi-emulator support. Consult "
                               "Torvex manual section 4.4.1 for setting the serial value itself. Unverified against "
                               "hardware.");
            return true;
        }
        if (firmware.empty())
        {
            firmware = joinPath(dir, "xds2xx/xds200_firmware_<version>.bin");
            notes.emplace_back("No firmware path was given; use the appropriate firmware .bin (xds200/xds220) shipped "
                               "in the xds2xx directory of the EmuPack.");
        }
        // For /tmp/fw.bin the line ends in update xds2xxu 0 "/tmp/fw.bin".
        commands.push_back(conf + " update xds2xxu 0 " + doubleQuoted(firmware));
        notes.emplace_back(
            "Use adapter 'xds2xxu' with address 0 for USB, or 'xds2xxe <ip-address>' for Ethernet. Unverified "
            "against hardware.");
        return true;
    }
    return false;
}

// Checks both values before any text is built, even the one that the chosen action will not use. A
// refused value is answered with an argument error, while an unknown adapter or action still gets
// a tool result with the usual structure.
void toolAdapterMaintenance(Torvex& engine, const rapidjson::Value& arguments, const rapidjson::Value& id,
    std::string& reply)
{
    const std::string adapter = lowerCase(textMember(arguments, "adapter"));
    const std::string action = lowerCase(textMember(arguments, "action"));
    const std::string serialNumber = textMember(arguments, "serial_number");
    const std::string firmware = textMember(arguments, "firmware");
    if (!isSafeSerial(serialNumber))
    {
        McpServer::makeArgumentError(id, kBadSerial, reply);
        return;
    }
    if (!isSafeFirmware(firmware))
    {
        McpServer::makeArgumentError(id, kBadFirmware, reply);
        return;
    }

    Steps steps;
    std::string ccsBasePath;
    engine.getSetting("ccs-base-path", ccsBasePath);
    // Without a base path the utilities are named relative to the current directory, and a note
    // says so.
    std::string dir = ".";
    if (ccsBasePath.empty())
        steps.notes.emplace_back(kRelativePathNote);
    else
        dir = joinPath(ccsBasePath, "common/uscif");
    // Put in after the check, as isSafeSerial would refuse the angle brackets.
    const std::string serial = serialNumber.empty() ? "<serial>" : serialNumber;

    std::string text;
    const bool known = composeSteps(adapter, action, dir, serial, firmware, steps);
    if (known)
    {
        // Added after the notes of composeSteps so that it closes the list. The text is built only
        // now, when both lists are complete.
        steps.notes.emplace_back(kRunThemYourselfNote);
        text = "Commands:";
        for (const std::string& command : steps.commands)
            text += "\n  " + command;
        for (const std::string& note : steps.notes)
            text += "\nNote: " + note;
    }
    else
        text = kUnknownPair; // the notes keep the relative-path note alone

    // Repeats the commands and notes of the text in structured form. For an unknown pair
    // "commands" is an empty array, so both members of the output schema are present in either
    // case.
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    structured.AddMember("commands", textArray(steps.commands, allocator), allocator);
    structured.AddMember("notes", textArray(steps.notes, allocator), allocator);
    McpServer::makeToolResult(id, text, structured, !known, reply);
}

rapidjson::Document adapterMaintenanceInputSchema()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    const struct
    {
        const char* name;
        const char* description;
    } rows[] = {
        {"adapter", "Probe family: 'xds110', 'xds100', or 'xds2xx'."},
        {"action", "Maintenance action: 'set-serial-number' or 'update-firmware'."},
        {"serial_number", "New serial number (for action 'set-serial-number')."},
        {"firmware", "Firmware image path (for action 'update-firmware'); if omitted the EmuPack default is used."},
    };
    // StringRef keeps the pointer without copying. That holds here because the names are string
    // literals, which outlive both `rows` and the returned document.
    for (const auto& row : rows)
        properties.AddMember(rapidjson::StringRef(row.name), schemaProperty("string", row.description, allocator),
            allocator);
    // serial_number and firmware are not listed, as they can be left out: the printed commands
    // then carry placeholders.
    return objectInputSchema(properties, {"adapter", "action"});
}

// Has to match the two members that toolAdapterMaintenance puts into its structured result.
rapidjson::Document adapterMaintenanceOutputSchema()
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    properties.AddMember("commands", arraySchemaProperty("string", allocator), allocator);
    properties.AddMember("notes", arraySchemaProperty("string", allocator), allocator);
    return objectOutputSchema(properties);
}

} // namespace

// The engine is used only when the tool is called, to read ccs-base-path.
ToolDefinition adapterMaintenanceTool(Torvex* engine)
{
    return engineTool("adapter_maintenance", kAdapterMaintenanceDescription, adapterMaintenanceInputSchema(), adapterMaintenanceOutputSchema(), false, engine,
        toolAdapterMaintenance);
}

} // namespace agent
