/*
 * Converts the address of a handle holder to text and back, accepting only the one spelling that
 * the formatter produces.
 */
#include "emu/EmuAdapterHandle.h"

#include <charconv>
#include <cstdint>

namespace {

// Two digits for each byte, so 16 with 8-byte pointers.
constexpr std::size_t kMaxDigits = 2 * sizeof(std::uintptr_t);

bool isLowerHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::string formatEmuAdapterHandle(const EmuAdapterHandle* holder)
{
    char digits[kMaxDigits + 1];
    // to_chars writes no terminator, so its returned end bounds the string. A null holder becomes
    // "0x0", which the parser refuses.
    const auto end = std::to_chars(digits, digits + sizeof(digits), reinterpret_cast<std::uintptr_t>(holder), 16).ptr;
    return "0x" + std::string(digits, end);
}

bool parseEmuAdapterHandle(const std::string& text, const EmuAdapterHandle*& holder, std::string& error)
{
    holder = nullptr;
    if (text.size() < 3 || text.size() > 2 + kMaxDigits || text.compare(0, 2, "0x") != 0)
    {
        error = "Invalid emulator adapter handle: expected 0x and 1 to 16 hexadecimal digits.";
        return false;
    }
    // from_chars would also take upper-case digits, so they are refused beforehand.
    for (std::size_t i = 2; i < text.size(); ++i)
    {
        if (!isLowerHexDigit(text[i]))
        {
            error = "Invalid emulator adapter handle: only lower-case hexadecimal digits may follow 0x.";
            return false;
        }
    }
    if (text[2] == '0')
    {
        error = "Invalid emulator adapter handle: the address is zero or has leading zeros.";
        return false;
    }
    std::uintptr_t address = 0;
    // Both the error code and the end position are checked, so a partly read number does not
    // become a pointer.
    const auto result = std::from_chars(text.data() + 2, text.data() + text.size(), address, 16);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || address == 0)
    {
        error = "Invalid emulator adapter handle: the address is out of range.";
        return false;
    }
    holder = reinterpret_cast<const EmuAdapterHandle*>(address);
    return true;
}
