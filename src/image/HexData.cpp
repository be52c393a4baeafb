#include "image/HexData.h"

#include "image/FileContent.h"
#include "image/HexDigits.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

enum RecordType : uint32_t
{
    kData = 0,
    kEndOfFile = 1,
    kExtendedSegmentAddress = 2,
    kStartSegmentAddress = 3,
    kExtendedLinearAddress = 4,
    kStartLinearAddress = 5,
};

const size_t kMinimumRecordLength = 11; // ":" count(2) address(4) type(2) checksum(2)
const size_t kDataStart = 9;
const size_t kMaxBytesPerRecord = 32;

uint32_t pageOf(uint64_t address)
{
    return static_cast<uint32_t>(address) & 0xFFFF0000u;
}

} // namespace

HexData::HexData(bool littleEndian, int lauInBytes) : mProgData(std::make_unique<ProgData>(littleEndian, lauInBytes))
{
}

HexData::~HexData() = default;

bool HexData::load(boost::filesystem::path path)
{
    boost::system::error_code error;
    if (boost::filesystem::status(path, error).type() == boost::filesystem::file_not_found)
    {
        mLastError = "File not found.";
        return false;
    }
    std::string content;
    if (!readFileContent(path, content))
    {
        mLastError = "Unable to read file.";
        return false;
    }
    size_t lineStart = 0;
    while (lineStart <= content.size())
    {
        size_t lineEnd = content.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = content.size();
        if (!processHexLine(content.substr(lineStart, lineEnd - lineStart)))
        {
            mLastError = "File data error.";
            return false;
        }
        lineStart = lineEnd + 1;
    }
    // Overlapping records would leave a loader two versions of the same memory.
    if (!mProgData->consolidate())
    {
        mLastError = "File data error.";
        return false;
    }
    return true;
}

bool HexData::processData(const std::string& text)
{
    size_t pieceStart = 0;
    while (pieceStart < text.size())
    {
        size_t pieceEnd = text.find_first_of("\r\n", pieceStart);
        if (pieceEnd == std::string::npos)
            pieceEnd = text.size();
        if (pieceEnd > pieceStart)
        {
            const std::string piece = text.substr(pieceStart, pieceEnd - pieceStart);
            if (!processHexLine(piece))
            {
                std::cout << piece << std::endl;
                mLastError = "Data error.";
                return false;
            }
        }
        pieceStart = pieceEnd + 1;
    }
    return true;
}

bool HexData::processHexLine(std::string line)
{
    boost::algorithm::trim(line);
    if (line.empty())
        return true;
    if (line.size() < kMinimumRecordLength || line.size() % 2 == 0 || line[0] != ':')
        return false;
    if (calcChecksum(line) != 0)
    {
        std::cout << "Invalid checksum" << std::endl;
        return false;
    }
    uint32_t byteCount = 0;
    uint32_t address = 0;
    uint32_t type = 0;
    if (!parseHexDigits(line, 1, 2, byteCount) || !parseHexDigits(line, 3, 4, address)
        || !parseHexDigits(line, 7, 2, type))
        return false;

    switch (type)
    {
    case kData:
    {
        if (line.size() < kMinimumRecordLength + 2 * byteCount)
            return false;
        if (byteCount == 0)
            return true;
        std::vector<uint8_t> bytes(byteCount);
        for (uint32_t i = 0; i < byteCount; ++i)
        {
            uint32_t value = 0;
            if (!parseHexDigits(line, kDataStart + 2 * i, 2, value))
                return false;
            bytes[i] = static_cast<uint8_t>(value);
        }
        // A record the image refuses (a start given twice, half a unit) fails the read: nothing may
        // reach a loader incomplete.
        return mProgData->addSegment(static_cast<int>(mBaseAddress + address), std::move(bytes));
    }
    case kEndOfFile:
        if (byteCount != 0)
            return false;
        mEndOfFileSeen = true;
        return true;
    case kExtendedSegmentAddress:
    case kExtendedLinearAddress:
    {
        uint32_t value = 0;
        if (byteCount != 2 || !parseHexDigits(line, kDataStart, 4, value))
            return false;
        mBaseAddress = type == kExtendedSegmentAddress ? value * 16 : value * 65536;
        return true;
    }
    case kStartSegmentAddress:
    case kStartLinearAddress:
        return byteCount == 4;
    default:
        return false;
    }
}

std::string HexData::encode(const ProgData& image)
{
    std::ostringstream out;
    const auto lau = static_cast<uint64_t>(image.mLauInBytes > 0 ? image.mLauInBytes : 1);
    uint32_t currentPage = 0;
    for (const auto& [start, bytes] : image.mSegments)
    {
        uint64_t address = start;
        size_t offset = 0;
        while (offset < bytes.size())
        {
            if (pageOf(address) != currentPage)
            {
                encodeBaseAddress(static_cast<unsigned int>(address), out);
                out << '\n';
            }
            const uint64_t roomInPage = (0x10000 - (address & 0xFFFF)) * lau;
            const size_t count = static_cast<size_t>(
                std::min<uint64_t>({kMaxBytesPerRecord, roomInPage, bytes.size() - offset}));
            encodeHexLine(static_cast<unsigned int>(address), bytes.data() + offset, count, pageOf(address), out);
            out << '\n';
            currentPage = pageOf(address);
            address += count / lau;
            offset += count;
        }
    }
    out << ":00000001FF\n";
    return out.str();
}

void HexData::encodeHexLine(unsigned int address, const uint8_t* bytes, size_t count, unsigned int base,
                            std::ostream& out)
{
    std::string record = ":" + hexDigits(static_cast<uint32_t>(count), 2) + hexDigits(address - base, 4) + "00";
    for (size_t i = 0; i < count; ++i)
        record += hexDigits(bytes[i], 2);
    record += hexDigits(static_cast<uint32_t>((256 - calcChecksum(record)) % 256), 2);
    out << record;
}

void HexData::encodeBaseAddress(unsigned int address, std::ostream& out)
{
    std::string record = ":02000004" + hexDigits(address >> 16, 4);
    record += hexDigits(static_cast<uint32_t>((256 - calcChecksum(record)) % 256), 2);
    out << record;
}

int HexData::calcChecksum(const std::string& record)
{
    if (record.empty())
        return 0;
    const size_t pairs = (record.size() - 1) / 2;
    uint32_t sum = 0;
    for (size_t i = 0; i < pairs; ++i)
    {
        uint32_t value = 0;
        if (!parseHexDigits(record, 1 + 2 * i, 2, value))
            return 255;
        sum += value;
    }
    return static_cast<int>(sum % 256);
}
