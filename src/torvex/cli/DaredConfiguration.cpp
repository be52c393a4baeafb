/*
 * Rewrites the engine's configuration document with the options of a dared command. The engine
 * delivers the data as JSON text, which is parsed, edited by one helper per option group and
 * handed back in a single setSelection call. Until that call the edits exist only in the local
 * document, so a helper's refusal leaves the active configuration as it was. A helper answers true
 * when it has nothing to write, and its refusals set a message.
 */
#include "torvex/cli/DaredConfiguration.h"

#include "hex/AesPkcs11Spec.h"
#include "image/JsonParse.h"
#include "kxcan/can/CanBitTiming.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/cli/RazOutput.h"
#include "torvex/cli/RazTargets.h"
#include "torvex/impl/Torvex.h"

#include <boost/format.hpp>
#include <botan/mem_ops.h>

#include <cctype>

namespace cli {

namespace po = boost::program_options;

namespace {

constexpr int32_t kCanInterface = 2;
// The width of the mask; shifting a uint64_t by 64 or more is undefined, so the loop over the row
// stops here.
constexpr std::size_t kMaskBits = 64;

// The configuration texts carry the keys, the debug password and the signing specification.
struct ScrubbedText
{
    // Better assigned in one piece than grown: the destructor clears the buffer held at that
    // moment, not one the string gave up earlier.
    std::string text;
    ~ScrubbedText() { Botan::secure_scrub_memory(text.data(), text.size()); }
};

// At most `maxDigits` hexadecimal digits after an optional "0x"; `value` is written only on success.
bool parseHex(const std::string& text, std::size_t maxDigits, uint64_t& value)
{
    std::size_t start = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        start = 2;
    // Leading zeros count as digits, so "00001" fails under a limit of 4, and a bare "0x" fails
    // for having none. Callers pass at most 16, which keeps the value within 64 bits.
    const std::size_t digits = text.size() - start;
    if (digits == 0 || digits > maxDigits)
        return false;
    // Each digit moves the earlier ones up by four bits: "0x1F" reads 1, then 1 * 16 + 15 = 31.
    uint64_t read = 0;
    for (std::size_t i = start; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return false;
        const int digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        read = read << 4 | static_cast<uint64_t>(digit);
    }
    value = read;
    return true;
}

bool hasMember(const rapidjson::Document& data, const char* name)
{
    return data.FindMember(name) != data.MemberEnd();
}

bool writeSectorMask(RazCommandState& state, const po::variables_map& options, rapidjson::Document& data)
{
    if (options.count("sector-mask") == 0 || !hasMember(data, "sector_mask"))
        return true;
    uint64_t mask = 0;
    if (!parseSectorMaskOption(optionText(options, "sector-mask"), mask))
        return razUsageError(state, "Invalid --sector-mask (a hexadecimal number).");
    const rapidjson::Value& rows = data["sector_mask"];
    if (!rows.IsArray() || rows.Empty() || !rows[0].IsArray())
        return razFail(state, "The target configuration's sector_mask has no first row.");
    // The row keeps the length it has in the document, and bit i of the mask sets entry i. A row
    // of 4 with mask 0x5 becomes true, false, true, false; entries past bit 63 stay false.
    std::vector<bool> row(rows[0].Size());
    for (std::size_t i = 0; i < row.size() && i < kMaskBits; ++i)
        row[i] = (mask >> i & 1) != 0;
    setJsonBoolRows(state, "sector_mask", {row}, data);
    setJsonBool(state, "smart_sector", false, data);
    return true;
}

bool writeKeys(RazCommandState& state, const po::variables_map& options, rapidjson::Document& data)
{
    if (options.count("keys") == 0 || !hasMember(data, "keys"))
        return true;
    std::vector<int32_t> keys;
    if (!parseKeysOption(optionText(options, "keys"), keys))
        return razUsageError(state, "Invalid --keys (comma-separated 16-bit hexadecimal numbers).");
    const rapidjson::Value& current = data["keys"];
    // A member that is no array counts as zero keys. The number given has to match exactly, as the
    // new list replaces the old one whole.
    const std::size_t count = current.IsArray() ? current.Size() : 0;
    if (keys.size() != count)
        return razUsageError(state, "Invalid key size.");
    setJsonIntArray(state, "keys", keys, data);
    return true;
}

bool writeDebugPassword(RazCommandState& state, const po::variables_map& options, rapidjson::Document& data)
{
    const auto comIf = data.FindMember("com_if");
    // An absent com_if, or one that is not a string, is passed on as empty text instead of failing
    // here.
    const std::string interfaceText = comIf != data.MemberEnd() && comIf->value.IsString()
        ? std::string(comIf->value.GetString(), comIf->value.GetStringLength())
        : std::string();
    ScrubbedText password;
    if (!readDebugPassword(state, options, interfaceText, password.text))
        return false;
    // An empty password means that there is none to set; the member keeps what the engine
    // delivered.
    if (password.text.empty())
        return true;
    // Unlike the sector mask and the keys, which are skipped when the configuration lacks their
    // member, a password is refused then.
    if (!hasMember(data, "debug_password"))
        return razUsageError(state, "--debug-password applies to F29x JTAG targets only.");
    setJsonString(state, "debug_password", password.text, data);
    return true;
}

bool writeCanSettings(RazCommandState& state, Torvex& engine, const po::variables_map& options,
    rapidjson::Document& data)
{
    int32_t interfaceType = 0;
    if (engine.getInterfaceType(interfaceType) != 0 || interfaceType != kCanInterface)
        return true;
    const std::string bitrate = optionText(options, "bitrate");
    // Parsed only to check the text: the document receives the bit rate as the user wrote it, not
    // the computed timing.
    CanBitTiming timing;
    if (!timing.parse(bitrate))
        return razUsageError(state, (boost::format("Invalid --bitrate: %1%") % bitrate).str());
    setJsonString(state, "baudrate", bitrate, data);
    setJsonString(state, "target_address", optionText(options, "ta"), data);
    setJsonString(state, "source_address", optionText(options, "sa"), data);
    return true;
}

} // namespace

bool parseSectorMaskOption(const std::string& text, uint64_t& mask)
{
    // 16 hexadecimal digits are exactly the 64 bits of the mask.
    return parseHex(text, 16, mask);
}

bool parseKeysOption(const std::string& text, std::vector<int32_t>& keys)
{
    keys.clear();
    std::size_t start = 0;
    // "A1,,2" gives 0xA1 and 2: the pieces start at 0, 3 and 4, the empty one is dropped, and the
    // last sets `start` to 6, past the size of 5, which ends the loop.
    while (start <= text.size())
    {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string piece = text.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty())
            continue;
        uint64_t value = 0;
        // Four digits reach 0xFFFF at most, so the cast below cannot turn negative. On failure
        // `keys` still holds the pieces read before.
        if (!parseHex(piece, 4, value))
            return false;
        keys.push_back(static_cast<int32_t>(value));
    }
    return true;
}

bool updateDaredConfiguration(RazCommandState& state, Torvex& engine, const po::variables_map& options,
    const DaredSettings& settings)
{
    ScrubbedText form;
    ScrubbedText fields;
    ScrubbedText values;
    // One call fills all three texts, but only `values`, the JSON data, is used here.
    const int32_t read = engine.getFormLogicScript(form.text, fields.text, values.text);
    if (read != 0)
        return razFail(state, engine.getResultText(read));
    rapidjson::Document data;
    // Declared after `data` and therefore destroyed before it, while the document it was given
    // still exists.
    aespkcs11::DocumentWiper wiper(data);
    if (!parseJsonObject(data, values.text))
        return razFail(state, "JSON parse error.");

    if (!writeSectorMask(state, options, data) || !writeKeys(state, options, data) ||
        !writeDebugPassword(state, options, data))
        return false;
    // These switches are written on every run, so an option left out sets false over whatever the
    // configuration held.
    setJsonBool(state, "append_crc", optionSwitch(options, "append-crc"), data);
    setJsonBool(state, "allow_otp", optionSwitch(options, "allow-otp"), data);
    // For an unsigned image the member is not touched. Otherwise the secret passes through a
    // string that is scrubbed at the end of this block.
    if (!settings.certspec.empty())
    {
        ScrubbedText certspec;
        certspec.text.assign(settings.certspec.begin(), settings.certspec.end());
        setJsonString(state, "certspec", certspec.text, data);
    }
    setJsonString(state, "debugopts", settings.debugOptions, data);
    setJsonBool(state, "allow_seccfg", settings.allowSeccfg, data);
    if (!writeCanSettings(state, engine, options, data))
        return false;

    ScrubbedText text;
    // The serialized document repeats the keys and the password in plain text, hence the scrubbed
    // holder.
    text.text = toCompactJson(data);
    const int32_t written = engine.setSelection("configuration", text.text);
    if (written != 0)
        return razFail(state, engine.getResultText(written));
    return true;
}

} // namespace cli
