// mkkpcert's values from outside: the test-vectors file (and the builder's check of what it fixed: lengths and
// validity texts), field lists, hexadecimal byte strings and bounded hexadecimal numbers. Refusals name why;
// nothing throws.
#include "torvex/cli/kpcert/KpCertificateBuilder.h"
#include "torvex/cli/kpcert/KpFieldLists.h"
#include "torvex/cli/kpcert/KpTestVectors.h"

#include <boost/any.hpp>
#include <boost/program_options/variables_map.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Judges the builder against rules worked out here from the parsed record, so a check the builder
// drops shows up as a mismatch. Text that the reader refuses ends the run once its error is known
// to be non-empty.
void testVectors(const std::string& text)
{
    cli::KpTestVectors record;
    std::string error;
    if (!cli::readTestVectorsText(text, "vectors.json", record, error))
    {
        if (error.empty())
            abort();
        return;
    }
    cli::KpCertificateBuilder builder;
    // Sizes count decoded entries: 16 for each IV, 32 for each random string. An empty map passes,
    // since all_of holds on an empty range.
    const bool lengthsRight = std::all_of(record.ivs.begin(), record.ivs.end(),
                                          [](const auto& entry) { return entry.second.size() == 16; }) &&
                              std::all_of(record.randomStrings.begin(), record.randomStrings.end(),
                                          [](const auto& entry) { return entry.second.size() == 32; });
    const bool accepted = builder.setTestVectors(record);
    if ((accepted && !lengthsRight) || (!accepted && builder.getMessage().empty()))
        abort();
    // With the lengths right, only a validity that is not a UTCTime is refused; an accepted one has its form.
    if (!accepted && lengthsRight && builder.getMessage().find("is not a UTCTime") == std::string::npos)
        abort();
    // An accepted validity may be empty, meaning not given; otherwise it has the form
    // YYMMDDHHMMSSZ, such as 250131120000Z, which is 13 characters.
    for (const cli::KpCertVectors* vectors : {&record.primary, &record.secondary})
        for (const std::string* validity : {&vectors->notBefore, &vectors->notAfter})
            if (accepted && !validity->empty() && (validity->size() != 13 || validity->back() != 'Z'))
                abort();
}

void fieldList(const std::string& text)
{
    boost::program_options::variables_map options;
    // Stands in for a parsed command line; false marks the value as given, not defaulted.
    options.insert({"protect", boost::program_options::variable_value(boost::any(text), false)});
    cli::AuthoringStateRecord state;
    cli::KpFieldSet fields;
    const bool accepted = cli::parseFieldList(state, options, "protect", "keys", fields);
    // A refusal reports through the state record, and needs both exit status 2 and a message.
    if (!accepted && (state.exitStatus != 2 || state.message.empty()))
        abort();
    const auto& names = cli::kpFieldNames();
    for (const auto& name : fields)
        if (std::find(names.begin(), names.end(), name) == names.end())
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try
    {
        switch (data[0] % 4)
        {
        case 0:
            testVectors(text);
            break;
        case 1:
            fieldList(text);
            break;
        case 2:
        {
            std::vector<uint8_t> bytes;
            // Two digits make one byte, so a text of 5 characters may give at most 2 bytes.
            if (cli::hexToBytes(text, bytes) && bytes.size() > text.size() / 2)
                abort();
            break;
        }
        default:
        {
            // The bounds of mkkpcert's options and the widest one.
            const uint32_t bounds[] = {0x1F, 0x3FF, 0xFFFFFF, 0xFFFFFFFF};
            // Bits 2-3 pick the bound, as bits 0-1 already chose this case: byte 0x0B gives case 3
            // and index 2, so 0xFFFFFF. With the widest bound the comparison below cannot fail,
            // which leaves only exceptions to catch.
            const uint32_t maximum = bounds[(data[0] >> 2) % 4];
            uint32_t value = 0;
            if (cli::parseBoundedHex(text, maximum, value) && value > maximum)
                abort();
        }
        }
    }
    catch (...)
    {
        abort();
    }
    return 0;
}
