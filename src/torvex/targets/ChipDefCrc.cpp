// The CRC patch segment placed after an image's data inside the chip's CRC range.
#include "torvex/targets/ChipDef.h"
#include "torvex/targets/ReverseCrc32.h"

#include <boost/format.hpp>

#include <algorithm>

namespace {

// Gaps are run through the CRC in small pieces, so memory does not grow with the size of a gap.
constexpr uint64_t kGapPieceAddresses = 10;

bool segmentsOverlap(const ChipDef::SegmentMap& image, unsigned unitBytes)
{
    uint64_t previousEnd = 0;
    bool first = true;
    for (const auto& [address, bytes] : image)
    {
        if (!first && address < previousEnd)
            return true;
        previousEnd = uint64_t{address} + bytes.size() / unitBytes;
        first = false;
    }
    return false;
}

void runBackwardOverErasedGap(uint64_t addresses, unsigned unitBytes, uint32_t& crc)
{
    while (addresses > 0)
    {
        const uint64_t piece = std::min(addresses, kGapPieceAddresses);
        ReverseCrc32::calcReverse(std::vector<uint8_t>(piece * unitBytes, 0xFF), crc);
        addresses -= piece;
    }
}

} // namespace

bool ChipDef::calcCrcSegment(const SegmentMap& image, std::pair<unsigned int, std::vector<uint8_t>>& segment)
{
    const ChipDefData& chip = data();
    const unsigned unitBytes = chip.lauInBytes();
    const int64_t crcStart = chip.mCrcRangeStart;
    const int64_t crcEnd = chip.mCrcRangeEnd;

    // Overlapping segments would make the expected next address run ahead of a segment's start and the
    // gap between them wrap to some 4 G addresses.
    if (segmentsOverlap(image, unitBytes))
    {
        mLastError = "Data overlap.";
        return false;
    }

    uint32_t crc = 0;
    uint32_t patch = 0;
    bool anyUsed = false;
    int64_t maxEnd = 0;
    int64_t expected = image.empty() ? 0 : image.begin()->first;
    for (auto it = image.begin(); it != image.end(); ++it)
    {
        const int64_t address = it->first;
        const int64_t units = static_cast<int64_t>(it->second.size() / unitBytes);
        const int64_t last = address + units - 1;
        if (crcEnd < address)
            break;
        if (last < crcStart)
        {
            const auto next = std::next(it);
            if (next == image.end())
                break;
            expected = next->first;
            continue;
        }
        if (address != expected)
            runBackwardOverErasedGap(static_cast<uint64_t>(address - expected), unitBytes, crc);
        if (address < crcStart)
        {
            mLastError = (boost::format("Data extends below CRC range (from 0x%X).") % address).str();
            return false;
        }
        if (crcEnd < last)
        {
            mLastError = (boost::format("Data extends above CRC range (to 0x%X).") % last).str();
            return false;
        }
        expected = address + units;
        maxEnd = std::max(maxEnd, expected);

        // A trailing byte that fills no address is not part of the image's addresses.
        std::vector<uint8_t> bytes(it->second.begin(), it->second.begin() + units * unitBytes);
        if (unitBytes == 2)
            flipBytes(bytes);
        patch = ReverseCrc32::calcReverse(std::move(bytes), crc);
        anyUsed = true;
    }

    if (!anyUsed || maxEnd < crcStart)
    {
        mLastError = "No data found in CRC range.";
        return false;
    }
    if (crcEnd < maxEnd + 6 / unitBytes - 1)
    {
        mLastError = (boost::format("Unable to place CRC segment at 0x%X.") % maxEnd).str();
        return false;
    }

    std::vector<uint8_t> bytes = ReverseCrc32::longToByteArray(patch);
    bytes.push_back(0x00);
    bytes.push_back(unitBytes == 1 ? 0xFF : 0x00);
    if (unitBytes == 2)
        flipBytes(bytes);
    segment = {static_cast<unsigned int>(maxEnd), std::move(bytes)};
    return true;
}
