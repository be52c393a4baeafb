/*
 * Turns the file named by the option "in" into a ProgData image and, for an HSM image, checks
 * where its data lies. The file extension picks the ELF or the hex loader, and both hand the
 * result back through `image`. The HSM path runs the same loading first, then compares each
 * non-empty segment with the flash bank that the engine reports. Data in the slot below that bank
 * is accepted only as a certificate.
 */
#include "torvex/cli/CpImages.h"

#include "image/ElfData.h"
#include "image/HexData.h"
#include "image/ProgData.h"
#include "security/TiCertificateParser.h"
#include "torvex/cli/OptionValues.h"
#include "torvex/impl/Torvex.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <exception>

namespace cli {

namespace po = boost::program_options;

namespace {

// The slot below the HSM bank that holds the HSM image's certificate.
constexpr uint32_t kCertificateSlotBytes = 4096;

} // namespace

bool loadInputImage(RazCommandState& state, const po::variables_map& options, boost::shared_ptr<ProgData>& image)
{
    const std::string path = optionText(options, "in");
    const std::string extension = lowerExtension(path);
    if (extension == ".out")
        return loadElfImage(state, path, image);
    if (extension == ".hex")
        return loadHexImage(state, path, image);
    if (extension == ".bin")
        return razUsageError(state, "A raw binary carries no addresses: supply the image as .hex or .out.");
    if (extension == ".lua")
        return razUsageError(state, "Supply a security-configuration profile with --seccfg.");
    return razUsageError(state, "Unsupported file type: expected .hex or .out.");
}

bool loadElfImage(RazCommandState& state, const std::string& path, boost::shared_ptr<ProgData>& image)
{
    // An exception ends like a plain load failure: `loaded` stays false and the exception's text
    // becomes the message reported below.
    ElfData elf;
    bool loaded = false;
    try
    {
        loaded = elf.load(path);
    }
    catch (const std::exception& error)
    {
        elf.mLastError = error.what();
    }
    if (!loaded || !elf.mProgData)
        return razFail(state, "Error loading ELF file: " + elf.mLastError);
    // `image` is assigned only here, after both checks, so a failed load leaves the caller's
    // pointer as it was.
    image = boost::make_shared<ProgData>(*elf.mProgData);
    return true;
}

bool loadHexImage(RazCommandState& state, const std::string& path, boost::shared_ptr<ProgData>& image)
{
    HexData hex(true, 1);
    bool loaded = false;
    try
    {
        loaded = hex.load(path);
    }
    catch (const std::exception& error)
    {
        hex.mLastError = error.what();
    }
    if (!loaded || !hex.mProgData)
        return razFail(state, "Error loading hex file: " + hex.mLastError);
    // A file cut off between two records can still parse line by line; only the missing end record
    // shows that data may be lacking.
    if (!hex.hasEndOfFile())
        return razFail(state, "The hex file has no end-of-file record: it is truncated.");
    image = boost::make_shared<ProgData>(*hex.mProgData);
    return true;
}

// `image` is already set when one of the placement checks fails, so callers must go by the return
// value and not by the pointer.
bool loadHsmImage(RazCommandState& state, Torvex& engine, const po::variables_map& options, const std::string& chip,
    boost::shared_ptr<ProgData>& image)
{
    if (!loadInputImage(state, options, image))
        return false;
    // Without this test an image with no segments would pass the loop below, which has nothing to
    // object to.
    if (image->mSegments.empty())
        return razFail(state, "The HSM image carries no data.");
    uint32_t bankStart = 0;
    uint32_t bankLength = 0;
    const int32_t result = engine.getDomainAddressRange(chip + "-CP", "HSM", bankStart, bankLength);
    if (result != 0)
        return razFail(state, (boost::format("Unable to resolve the HSM flash bank: %1%") % engine.getResultText(result)).str());

    // Kept inside the 32-bit address space, so a bank at the very bottom or top cannot wrap around.
    const uint32_t slotStart = bankStart >= kCertificateSlotBytes ? bankStart - kCertificateSlotBytes : 0;
    // The inclusive end, computed in 64 bits: start 0x10000000 with length 0x80000 gives
    // 0x1007FFFF. A length of 0 gives the start itself instead of the address before it.
    const uint64_t bankEnd64 = bankLength == 0 ? uint64_t{bankStart} : uint64_t{bankStart} + bankLength - 1;
    const uint32_t bankEnd = bankEnd64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bankEnd64);
    // Segment sizes count bytes while addresses count units of mLauInBytes; a value of 0 or less
    // falls back to 1, which also rules out a division by zero.
    const uint64_t unit = image->mLauInBytes > 0 ? static_cast<uint64_t>(image->mLauInBytes) : 1;

    bool slotUsed = false;
    uint32_t slotSegment = 0;
    for (const auto& [start, bytes] : image->mSegments)
    {
        if (bytes.empty())
            continue;
        // Rounded up to whole units, then made inclusive: 5 bytes in 2-byte units at 0x100 take 3
        // units and end at 0x102. Empty segments are skipped above because one at address 0 would
        // wrap here.
        const uint64_t end = uint64_t{start} + (bytes.size() + unit - 1) / unit - 1;
        if (start < slotStart || end > bankEnd)
            return razFail(state,
                (boost::format("The HSM image places data at 0x%1$08X, outside HSM flash bank 0 (0x%2$08X-0x%3$08X).")
                    % start % slotStart % bankEnd).str());
        // Remembers the first segment met that starts in the slot, for the message below; the
        // check itself covers the slot as a whole.
        if (start < bankStart && !slotUsed)
        {
            slotUsed = true;
            slotSegment = start;
        }
    }
    // A used slot means that some start lies below bankStart, so bankStart is at least 1 and
    // `bankStart - 1` in the message cannot wrap.
    if (slotUsed)
    {
        // Gaps read as zeros: a certificate that does not begin at the slot's first byte is not found.
        const std::vector<uint8_t> slot = image->getBinaryBlock(slotStart, kCertificateSlotBytes, 0x00);
        if (!TiCertificateParser::isCertificate(slot))
            return razFail(state,
                (boost::format("The HSM image places data at 0x%1$08X, in the certificate slot (0x%2$08X-0x%3$08X), "
                               "and that data is not a certificate. Link the image from 0x%4$08X.")
                    % slotSegment % slotStart % (bankStart - 1) % bankStart).str());
    }
    return true;
}

} // namespace cli
