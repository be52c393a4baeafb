/*
 * Turns the JSON sector mask into a 64-bit word, checking the shape from the outside in and
 * stopping at the first mismatch.
 */
#include "loaders/loader/LoaderSectorMask.h"

bool convertSectorMask(const rapidjson::Value& value, std::uint64_t& mask, std::string& message)
{
    if (!value.IsArray())
    {
        message = "Expecting array for 'image_erasable_sector_mask'";
        return false;
    }
    if (value.Size() != 1)
    {
        message = "Only single erase vector supported.";
        return false;
    }
    const rapidjson::Value& sectors = value[0];
    if (!sectors.IsArray())
    {
        message = "Expecting array.";
        return false;
    }
    if (sectors.Size() > 64)
    {
        message = "Only 64 sectors supported.";
        return false;
    }
    // Collected locally so that a bad element late in the list leaves `mask` untouched.
    std::uint64_t bits = 0;
    for (rapidjson::SizeType i = 0; i < sectors.Size(); ++i)
    {
        if (!sectors[i].IsBool())
        {
            message = "Expecting boolean.";
            return false;
        }
        // [[true, false, true]] gives 1 | 4 = 5; the limit of 64 keeps the shift below the word's
        // width.
        if (sectors[i].GetBool())
            bits |= std::uint64_t{1} << i;
    }
    mask = bits;
    return true;
}
