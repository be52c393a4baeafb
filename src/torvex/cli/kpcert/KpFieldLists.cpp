/*
 * Turns option texts into field sets, option bytes and binary values. The list parser collects
 * lower-case names into sets, and the option-byte helpers then only ask whether a name is in them,
 * so callers must pass names in that same spelling. The value parsers report failure by their
 * result alone; the list parser also sets a message and an exit status.
 */
#include "torvex/cli/kpcert/KpFieldLists.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include <botan/hex.h>

#include <algorithm>
#include <charconv>
#include <exception>

namespace cli {

namespace {

const std::vector<std::string> kKeyFields = {"smpk", "smek", "bmpk", "bmek"};
const std::vector<std::string> kSoftwareRevisionFields = {"sr-sbl", "sr-hsmrt", "sr-app", "sr-ssu"};

// A text shorter than the prefix, such as "0", differs from it and comes back whole. "0X10" keeps
// its prefix too and is later refused, because X is no digit.
std::string withoutHexPrefix(const std::string& text)
{
    return text.compare(0, 2, "0x") == 0 ? text.substr(2) : text;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

const std::vector<std::string>& kpFieldNames()
{
    static const std::vector<std::string> names = {"smpk",   "smek",    "bmpk",    "bmek",     "msv",
                                                   "keycnt", "keyrev",  "sr-sbl",  "sr-hsmrt", "sr-app",
                                                   "sr-ssu", "ext-otp", "mpk-opt", "mek-opt"};
    return names;
}

bool parseFieldList(AuthoringStateRecord& state, const boost::program_options::variables_map& options,
                    const std::string& optionName, const std::string& defaultText, KpFieldSet& fields)
{
    const std::string list = options.count(optionName) != 0 ? options[optionName].as<std::string>() : defaultText;
    const auto& names = kpFieldNames();
    size_t start = 0;
    while (true)
    {
        const size_t comma = list.find(',', start);
        // Without a further comma the count is huge and substr stops at the end of the text. "msv,
        // KEYREV," gives "msv", "keyrev" and an empty piece, which is ignored.
        const std::string piece =
            boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(list.substr(start, comma - start)));
        // Pieces only ever add to the set, and what the caller had in it stays. "none" therefore
        // cancels nothing: "all,none" still selects all fourteen names.
        if (piece == "all")
            fields.insert(names.begin(), names.end());
        else if (piece == "keys")
            fields.insert(kKeyFields.begin(), kKeyFields.end());
        else if (piece == "swrev")
            fields.insert(kSoftwareRevisionFields.begin(), kSoftwareRevisionFields.end());
        else if (std::find(names.begin(), names.end(), piece) != names.end())
            fields.insert(piece);
        else if (!piece.empty() && piece != "none")
        {
            state.message = (boost::format("Invalid --%1% field '%2%'.") % optionName % piece).str();
            state.exitStatus = 2;
            return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

KpFieldOptions fieldOptions(const KpFieldSet& protect, const KpFieldSet& override, const std::string& name)
{
    // One membership drives both protections: with "msv" in `protect` and not in `override`, the
    // result is {1, 1, 1, 0}.
    const uint8_t protectedField = protect.count(name) != 0 ? 1 : 0;
    return KpFieldOptions{1, protectedField, protectedField, static_cast<uint8_t>(override.count(name) != 0 ? 1 : 0)};
}

KpFieldOptions keyFieldOptions(const KpFieldSet& protect, const KpFieldSet& override, const KpFieldSet& keys,
                               const std::string& name)
{
    // A protect or override entry for a name outside `keys` has no effect.
    return keys.count(name) != 0 ? fieldOptions(protect, override, name) : KpFieldOptions{};
}

bool hexToBytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    const std::string digits = withoutHexPrefix(text);
    // Empty text is refused by hand, since it would decode to no bytes without an exception.
    if (digits.empty() || digits.size() % 2 != 0)
        return false;
    try
    {
        // The assignment happens only after decoding has returned, so an exception leaves `bytes`
        // as it was.
        bytes = Botan::hex_decode(digits, true);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool parseBoundedHex(const std::string& text, uint32_t maximum, uint32_t& value)
{
    const std::string digits = withoutHexPrefix(text);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isHexDigit))
        return false;
    // Parsing into 64 bits lets the range test see values too large for the result: "100000000" is
    // 4294967296 and is refused instead of wrapping to 0. A number beyond 64 bits is reported
    // through `error`.
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
    if (error != std::errc() || end != digits.data() + digits.size() || number > maximum)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

} // namespace cli
