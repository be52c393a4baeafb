/*
 * Walks the bytes one sequence at a time: the lead byte gives the number of continuation bytes and
 * the smallest code that length may carry, and the assembled code is then range-checked. Empty
 * input is valid.
 */
#include "utils/Utf8.h"

#include <cstdint>

bool isValidUtf8(const char* bytes, std::size_t length)
{
    const auto* text = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t at = 0;
    while (at < length)
    {
        const unsigned char lead = text[at];
        if (lead < 0x80)
        {
            ++at;
            continue;
        }
        std::size_t follow = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0)
        {
            follow = 1;
            code = lead & 0x1F;
            least = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            follow = 2;
            code = lead & 0x0F;
            least = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            follow = 3;
            code = lead & 0x07;
            least = 0x10000;
        }
        else
            return false;
        // Here at < length, so the subtraction cannot wrap, and the loop below stays inside the
        // buffer.
        if (length - at - 1 < follow)
            return false;
        for (std::size_t i = 1; i <= follow; ++i)
        {
            const unsigned char next = text[at + i];
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The bytes C0 80 give code 0, below their least of 0x80, and fail.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += follow + 1;
    }
    return true;
}
