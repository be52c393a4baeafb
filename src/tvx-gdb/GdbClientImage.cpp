// Image loading through the server: plain memory writes, or the flash sequence checked against the chip's
// sectors (erase of the touched blocks, write, done).
#include "tvx-gdb/GdbClient.h"

#include "image/Logging.h"
#include "image/ProgData.h"
#include "torvex/targets/ChipDef.h"
#include "tvx-gdb/GdbFlashBlocks.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>

#include <fstream>

namespace
{
// Whatever the packet size: one block is one request.
constexpr int kImageBlockBytes = 32;
constexpr unsigned int kFlashEraseTimeoutMs = 5000;
constexpr unsigned int kFlashWriteTimeoutMs = 5000;
constexpr unsigned int kFlashDoneTimeoutMs = 10000;

// The image's segments that reach into a zone of the flash filter, also those only partly inside: a segment
// running out of flash is refused by the sector check rather than written unerased or as plain memory.
ProgData::SegmentMap flashSegments(const ProgData& image, const AddressRangeMap& filter)
{
    const unsigned int lau = image.mLauInBytes > 0 ? static_cast<unsigned int>(image.mLauInBytes) : 1u;
    ProgData::SegmentMap touching;
    for (const auto& [start, bytes] : image.mSegments)
    {
        const std::uint64_t end = start + std::uint64_t{bytes.size() / lau};
        for (const auto& [zoneStart, zoneLength] : filter)
        {
            if (start < std::uint64_t{zoneStart} + zoneLength && end > zoneStart)
            {
                touching.emplace(start, bytes);
                break;
            }
        }
    }
    return touching;
}
// Intel hex records begin with a colon; a TI boot table in hex form is digits only.
bool isIntelHexText(const boost::filesystem::path& path)
{
    if (boost::algorithm::to_lower_copy(path.extension().string()) != ".hex")
        return false;
    std::ifstream file(path.string(), std::ios::binary);
    char c = 0;
    while (file.get(c))
        if (static_cast<unsigned char>(c) > 0x20)
            return c == ':';
    return false;
}
} // namespace

boost::shared_ptr<ProgData> GdbClient::readImageFile(const boost::filesystem::path& path, bool littleEndian,
                                                     int lauSize, std::string& error)
{
    if (isIntelHexText(path))
        return ProgData::getFromHexFile(path, littleEndian, lauSize > 0 ? lauSize : 1, error);
    return ProgData::getFromBinaryFile(path, error);
}

bool GdbClient::writeImageAsMemory(const ProgData& image)
{
    ProgData::SegmentMap blocks;
    image.getBinaryDataForGdbProgramming(kImageBlockBytes, blocks);
    for (const auto& [address, bytes] : blocks)
    {
        if (!writeMemory(address, bytes, true))
        {
            lastError = "Memory write failed.";
            return false;
        }
    }
    return true;
}

bool GdbClient::loadBinary(boost::filesystem::path path, unsigned int& entry)
{
    const boost::shared_ptr<ProgData> image = readImageFile(path, littleEndian, lauSize, lastError);
    if (!image)
        return false;
    entry = image->mStartAddress;
    return writeImageAsMemory(*image);
}

bool GdbClient::loadBinary(boost::filesystem::path path, const ChipDef& chip, const GdbFlashBlocks& eraseBlocks,
                           unsigned int& entry)
{
    const boost::shared_ptr<ProgData> image = readImageFile(path, littleEndian, lauSize, lastError);
    if (!image)
        return false;
    entry = image->mStartAddress;

    AddressRangeMap filter;
    if (!chip.getFlashAddressFilter(filter))
    {
        lastError = (boost::format("Unable to obtain Flash filter. %1%.") % chip.getLastError()).str();
        return false;
    }
    for (const auto& [start, length] : filter)
        Logging() << "Flash filter zone: 0x" << std::hex << start << " .. 0x" << length;

    const ProgData::SegmentMap flashPart = flashSegments(*image, filter);
    if (flashPart.empty())
    {
        Logging() << "No Flash memory to be programmed...";
        return writeImageAsMemory(*image);
    }
    const unsigned int lau = image->mLauInBytes > 0 ? static_cast<unsigned int>(image->mLauInBytes) : 1u;
    Logging() << "Flash start: 0x" << std::hex << flashPart.begin()->first << " end: 0x"
              << flashPart.rbegin()->first + flashPart.rbegin()->second.size() / lau;

    // Every check before the first erase: a refused image leaves the target untouched.
    SectorMask sectors;
    for (const auto& [start, bytes] : flashPart)
    {
        if (!chip.updateFlashSectorMask(start, static_cast<std::uint32_t>(bytes.size()), sectors))
        {
            lastError = (boost::format("Sector violation (0x%X, len=0x%X).") % start % bytes.size()).str();
            return false;
        }
    }
    // The blocks the image touches, joined: a run of a region is one sector of the chip, and erasing it
    // whole would take flash that the image does not cover.
    AddressRangeMap ranges;
    for (const auto& [start, bytes] : flashPart)
        eraseBlocks.addTouchedBlocks(start, (bytes.size() + lau - 1) / lau, ranges);

    for (const auto& [start, length] : ranges)
    {
        Logging() << "Erasing zone: 0x" << std::hex << start << " .. 0x" << length;
        if (!flashErase(start, length))
        {
            lastError = "Unable to erase flash.";
            return false;
        }
    }
    ProgData::SegmentMap blocks;
    image->getBinaryDataForGdbProgramming(kImageBlockBytes, blocks);
    for (const auto& [address, bytes] : blocks)
    {
        if (!flashWrite(address, bytes))
        {
            lastError = "Flash write failed.";
            return false;
        }
    }
    if (!flashDone())
    {
        lastError = "Completion of Flash write failed.";
        return false;
    }
    return true;
}

bool GdbClient::flashErase(unsigned int address, unsigned int length)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->flashErase(address, length, kFlashEraseTimeoutMs);
}

bool GdbClient::flashWrite(unsigned int address, std::vector<std::uint8_t> bytes)
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->flashWrite(address, bytes, kFlashWriteTimeoutMs);
}

bool GdbClient::flashDone()
{
    boost::shared_ptr<GdbInstructions> channel;
    return getInstructionsChannel(channel) && channel->flashDone(kFlashDoneTimeoutMs);
}
