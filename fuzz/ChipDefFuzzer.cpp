// Chip JSON. A definition that is taken is asked the questions programming and packaging ask of it.
#include "torvex/targets/ChipDef.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// Feeds one JSON text to a ChipDef and, if it is taken, runs a fixed chain of queries in which the
// sector masks, ranges and tag filled by one call are handed to later ones. Query results are not
// judged; the only explicit check is that a refusal leaves no definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ChipDef chip;
    if (!chip.set("fuzz", std::string(reinterpret_cast<const char*>(data), size)))
    {
        // A refused definition leaves none behind.
        if (chip.hasDefinition())
            abort();
        return 0;
    }
    chip.getType();
    chip.getScript();
    chip.getDebugCores();
    chip.getDomainTags();
    SectorMask imageMask;
    // Both calls work on the same mask, which the erase and OTP queries then take.
    chip.updateFlashSectorMask(0, 0x100, imageMask);
    chip.updateFlashSectorMask(0x80000, 0x2000, imageMask);
    SectorMask erasable;
    SectorMask otp;
    AddressRangeMap ranges;
    // If no erasable mask results, ranges reaches getFlashAddressFilter as it was constructed.
    if (chip.getEraseableSectorMask(imageMask, erasable))
        chip.getEraseAddressRange(erasable, ranges);
    chip.getOtpSectorMask(imageMask, otp);
    chip.getFlashAddressFilter(ranges);
    std::string tag;
    chip.getErasableSectorTag(0, 0, tag);
    uint32_t base = 0;
    uint32_t length = 0;
    chip.getSecurityZoneInfo(0, tag, base);
    chip.getCpuFlashAddressRange("CPU1", base, length);
    chip.containsProtected(0, 0x10000);
    std::string message;
    chip.checkPartId(0x12345678, message);
    std::string map;
    chip.getGdbMemoryMap(map);
    std::string fields = "{}";
    std::string values = "{}";
    chip.getErasableSectorSelector(fields, values);
    // Reset so that nothing the selector call wrote reaches this one.
    fields = "{}";
    values = "{}";
    chip.getCsmKeyConfigurator(fields, values);
    ChipDef::SegmentMap image{{0x80000, std::vector<uint8_t>(16, 0x5A)}};
    std::pair<unsigned int, std::vector<uint8_t>> crcSegment;
    chip.calcCrcSegment(image, crcSegment);
    return 0;
}
