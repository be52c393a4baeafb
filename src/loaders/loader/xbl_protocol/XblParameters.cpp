/*
 * Checks and converts job parameters and cuts the image into program blocks. applyRunMode builds
 * on parseRunMode, which separates text that is no integer from an integer that is not supported.
 * Callers' outputs are meant to be used only after a true result.
 */
#include "loaders/loader/xbl_protocol/XblParameters.h"

#include "loaders/loader/LoaderFields.h"

namespace xbl {

bool applyChip(const std::string& json, ChipDef& chip, std::string& message)
{
    return LoaderFields::readChip(json, chip, message);
}

bool parseRunMode(const std::string& text, bool& supported, unsigned& mode)
{
    // Only whether the value is 0 or 1 matters, so its size is not limited.
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Catches the empty text and a lone sign.
    if (i == text.size())
        return false;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    // Leading zeros are skipped and the rest is compared as text, so no length can overflow: "+01"
    // is supported as 1, "-0" as 0, while "007" and "-1" are integers but not supported.
    const std::size_t firstNonZero = text.find_first_not_of('0', i);
    if (firstNonZero == std::string::npos)
    {
        supported = true;
        mode = 0;
    }
    else
    {
        supported = text.compare(firstNonZero, std::string::npos, "1") == 0 && text[0] != '-';
        // Also set for unsupported integers, so `supported` has to be tested first, as
        // applyRunMode does.
        mode = 1;
    }
    return true;
}

bool applyRunMode(const std::string& text, unsigned& mode, std::string& message)
{
    bool supported = false;
    unsigned value = 0;
    if (!parseRunMode(text, supported, value))
        return false;
    if (!supported)
    {
        message = "Run mode not supported.";
        return false;
    }
    mode = value;
    return true;
}

bool prepareProgramBlocks(const boost::shared_ptr<ProgData>& image, ProgramBlocks& blocks, std::string& message)
{
    blocks.clear();
    if (!image || !image->getBinaryDataForProgramming(32, blocks, false))
    {
        message = "Unable to process binary data";
        return false;
    }
    for (const auto& [address, bytes] : blocks)
    {
        if (bytes.size() % 2 != 0)
        {
            // Clearing destroys the element that `bytes` refers to, so the function must return
            // without continuing the loop.
            blocks.clear();
            message = "Odd number of bytes not supported.";
            return false;
        }
    }
    return true;
}

} // namespace xbl
