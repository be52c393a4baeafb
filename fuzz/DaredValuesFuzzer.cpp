// dared's option values from the command line: the sector mask and the key pieces. A text is accepted only
// in the form the help gives, with the value it spells; anything else is refused.
#include "torvex/cli/DaredConfiguration.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// "0x" or "0X" and at most `maxDigits` hexadecimal digits, or the digits alone; their value.
bool spellsHex(const std::string& text, std::size_t maxDigits, uint64_t& value)
{
    const std::size_t start = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    if (text.size() == start || text.size() - start > maxDigits)
        return false;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    value = std::strtoull(text.c_str() + start, nullptr, 16);
    return true;
}

void sectorMask(const std::string& text)
{
    uint64_t mask = 0;
    uint64_t expected = 0;
    if (cli::parseSectorMaskOption(text, mask) != spellsHex(text, 16, expected) || mask != expected)
        abort();
}

void keys(const std::string& text)
{
    std::vector<int32_t> parsed;
    const bool accepted = cli::parseKeysOption(text, parsed);
    std::vector<int32_t> expected;
    bool spelled = true;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string piece = text.substr(start, comma - start);
        start = comma + 1;
        uint64_t value = 0;
        if (piece.empty())
            continue;
        if (!spellsHex(piece, 4, value))
            spelled = false;
        expected.push_back(static_cast<int32_t>(value));
    }
    if (accepted != spelled || (accepted && parsed != expected))
        abort();
    for (const int32_t key : parsed)
        if (key < 0 || key > 0xFFFF)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        keys(text);
    else
        sectorMask(text);
    return 0;
}
