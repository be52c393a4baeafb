#include "image/HexData.h"
#include "image/ByteBlock.h"

#include "image/HexDigits.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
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
// What a file is read in: large enough that reading costs a few system calls, small beside any image.
const size_t kReadChunkBytes = 256 * 1024;

uint32_t pageOf(uint64_t address)
{
    return static_cast<uint32_t>(address) & 0xFFFF0000u;
}

// Writes the byte as two upper-case digits at `cursor`; the position after them.
inline char* writePair(uint8_t value, char* cursor)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    cursor[0] = kDigits[value >> 4];
    cursor[1] = kDigits[value & 0xF];
    return cursor + 2;
}

void appendPair(uint8_t value, std::string& out)
{
    char pair[2];
    writePair(value, pair);
    out.append(pair, 2);
}

// The line without the white space around it, as boost::algorithm::trim would leave it.
std::string_view trimmed(std::string_view line)
{
    // Printable ASCII is no space in any locale; only the other characters need the class lookup.
    const auto isSpace = [](char c)
    {
        const auto byte = static_cast<unsigned char>(c);
        return (byte <= ' ' || byte >= 0x7F) && std::isspace(byte) != 0;
    };
    while (!line.empty() && isSpace(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back()))
        line.remove_suffix(1);
    return line;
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
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
    {
        mLastError = "Unable to read file.";
        return false;
    }
    // Line by line, each taken where it lies in a buffer of chunks read whole: the text of a file is more
    // than twice the size of its image, so it is never held whole.
    std::vector<char> buffer(kReadChunkBytes);
    size_t held = 0; // the start of a line that the chunk before ended inside
    bool recordsRead = true;
    while (recordsRead)
    {
        file.read(buffer.data() + held, static_cast<std::streamsize>(buffer.size() - held));
        const auto got = static_cast<size_t>(file.gcount());
        const size_t end = held + got;
        size_t lineStart = 0;
        while (recordsRead)
        {
            const auto* lineEnd = static_cast<const char*>(std::memchr(buffer.data() + lineStart, '\n', end - lineStart));
            if (lineEnd == nullptr)
                break;
            const auto length = static_cast<size_t>(lineEnd - (buffer.data() + lineStart));
            recordsRead = processRecord(trimmed(std::string_view(buffer.data() + lineStart, length)), true);
            lineStart += length + 1;
        }
        held = end - lineStart;
        if (got == 0)
        {
            // The last line, when the file does not end with a line feed.
            if (recordsRead && held > 0)
                recordsRead = processRecord(trimmed(std::string_view(buffer.data() + lineStart, held)), true);
            break;
        }
        std::memmove(buffer.data(), buffer.data() + lineStart, held);
        // A line longer than the buffer: the buffer grows to hold it, as a line read whole would.
        if (held == buffer.size())
            buffer.resize(2 * buffer.size());
    }
    recordsRead = closeRun() && recordsRead;
    // The run's buffer is as large as the largest segment: it does not outlive the read.
    std::vector<uint8_t>().swap(mRun);
    // A failing read inside the stream buffer sets badbit instead of throwing.
    if (file.bad())
    {
        mLastError = "Unable to read file.";
        return false;
    }
    // Overlapping records would leave a loader two versions of the same memory.
    if (!recordsRead || !mProgData->consolidate())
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
    return processRecord(trimmed(line), false);
}

bool HexData::processRecord(std::string_view line, bool joinTouching)
{
    if (line.empty())
        return true;
    if (line.size() < kMinimumRecordLength || line.size() % 2 == 0 || line[0] != ':')
        return false;
    // Every pair after the colon counts towards the checksum, and every one must be hexadecimal. Each is
    // decoded once, for the checksum, the fields and the data alike.
    const size_t pairs = (line.size() - 1) / 2;
    if (mRecord.size() < pairs)
        mRecord.resize(pairs);
    uint8_t* const bytes = mRecord.data();
    uint32_t sum = 0;
    if (!decodeHexPairs(line.data() + 1, pairs, bytes, sum) || sum % 256 != 0)
    {
        std::cout << "Invalid checksum" << std::endl;
        return false;
    }
    const uint32_t byteCount = bytes[0];
    const auto address = static_cast<uint32_t>(bytes[1] << 8 | bytes[2]);
    const uint32_t type = bytes[3];
    const uint8_t* const data = bytes + 4;

    switch (type)
    {
    case kData:
    {
        if (line.size() < kMinimumRecordLength + 2 * byteCount)
            return false;
        if (byteCount == 0)
            return true;
        const auto start = static_cast<unsigned int>(static_cast<int>(mBaseAddress + address));
        if (joinTouching)
            return appendToRun(start, data, byteCount);
        // A record the image refuses (a start given twice, half a unit) fails the read: nothing may
        // reach a loader incomplete.
        return mProgData->addSegment(static_cast<int>(start), std::vector<uint8_t>(data, data + byteCount));
    }
    case kEndOfFile:
        if (byteCount != 0)
            return false;
        mEndOfFileSeen = true;
        return true;
    case kExtendedSegmentAddress:
    case kExtendedLinearAddress:
    {
        // The count field may claim two bytes that the line does not hold.
        if (byteCount != 2 || line.size() < kDataStart + 4)
            return false;
        const auto value = static_cast<uint32_t>(data[0] << 8 | data[1]);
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

bool HexData::appendToRun(unsigned int start, const uint8_t* data, size_t count)
{
    // The checks addSegment makes on a record of its own: whole units, inside the address space.
    const auto lau = static_cast<size_t>(mProgData->mLauInBytes);
    if (lau == 0 || count % lau != 0 || uint64_t{start} + count / lau > ProgData::kAddressSpaceEnd)
        return false;
    if (!mRunOpen || uint64_t{mRunStart} + mRun.size() / lau != start)
    {
        if (!closeRun())
            return false;
        mRunStart = start;
        mRunOpen = true;
    }
    // Into a buffer sized by the previous run: appending to a growing segment copied and faulted in every
    // segment several times over.
    mRun.insert(mRun.end(), data, data + count);
    return true;
}

bool HexData::closeRun()
{
    if (!mRunOpen)
        return true;
    mRunOpen = false;
    // The run's buffer becomes the segment, uncopied; the next run most likely has the same length.
    std::vector<uint8_t> bytes;
    bytes.swap(mRun);
    mRun.reserve(bytes.size());
    // A record the image refuses (a start given twice) fails the read: nothing may reach a loader incomplete.
    return mProgData->addSegment(static_cast<int>(mRunStart), std::move(bytes));
}

namespace {

size_t imageBytes(const ProgData& image)
{
    size_t totalBytes = 0;
    for (const auto& segment : image.mSegments)
        totalBytes += segment.second.size();
    return totalBytes;
}

} // namespace

template <typename Flush> void HexData::encodeRecords(const ProgData& image, std::string& out, Flush&& flush)
{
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
                appendBaseAddress(static_cast<unsigned int>(address), out);
                out += '\n';
            }
            const uint64_t roomInPage = (0x10000 - (address & 0xFFFF)) * lau;
            const size_t count = static_cast<size_t>(
                std::min<uint64_t>({kMaxBytesPerRecord, roomInPage, bytes.size() - offset}));
            appendDataRecord(static_cast<unsigned int>(address), bytes.data() + offset, count, pageOf(address), out);
            out += '\n';
            currentPage = pageOf(address);
            address += count / lau;
            offset += count;
            if (!flush(out, false))
                return;
        }
    }
    out += ":00000001FF\n";
    flush(out, true);
}

std::string HexData::encode(const ProgData& image)
{
    std::string out;
    const size_t totalBytes = imageBytes(image);
    // 13 characters around every 32 data bytes and a base address record per page.
    reserveAdvised(out, totalBytes / kMaxBytesPerRecord * 77 + totalBytes * 2 + 64);
    encodeRecords(image, out, [](const std::string&, bool) { return true; });
    return out;
}

bool HexData::encode(const ProgData& image, std::ostream& out)
{
    // The text goes out in pieces as it is made: held whole it would be 2.8 times the image beside it.
    constexpr size_t kPieceBytes = 256 * 1024;
    std::string piece;
    piece.reserve(kPieceBytes + 2 * kMaxBytesPerRecord + 64);
    encodeRecords(image, piece, [&out](std::string& text, bool last) {
        if (!last && text.size() < kPieceBytes)
            return true;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
        return static_cast<bool>(out);
    });
    out.flush();
    return static_cast<bool>(out);
}

void HexData::encodeHexLine(unsigned int address, const uint8_t* bytes, size_t count, unsigned int base,
                            std::ostream& out)
{
    std::string record;
    appendDataRecord(address, bytes, count, base, record);
    out << record;
}

void HexData::encodeBaseAddress(unsigned int address, std::ostream& out)
{
    std::string record;
    appendBaseAddress(address, record);
    out << record;
}

void HexData::appendDataRecord(unsigned int address, const uint8_t* bytes, size_t count, unsigned int base,
                               std::string& out)
{
    const uint32_t offset = address - base;
    // The count field keeps its low 8 bits, as two digits do; the checksum covers the fields as written.
    const auto countField = static_cast<uint8_t>(count);
    uint32_t sum = countField + ((offset >> 8) & 0xFF) + (offset & 0xFF);
    // Sized once and written in place: this loop makes most of a large file's text.
    const size_t recordStart = out.size();
    out.resize(recordStart + kMinimumRecordLength + 2 * count);
    char* cursor = out.data() + recordStart;
    *cursor++ = ':';
    cursor = writePair(countField, cursor);
    cursor = writePair(static_cast<uint8_t>(offset >> 8), cursor);
    cursor = writePair(static_cast<uint8_t>(offset), cursor);
    cursor = writePair(0, cursor);
    encodeHexPairs(bytes, count, cursor, sum);
    writePair(static_cast<uint8_t>((256 - sum % 256) % 256), cursor + 2 * count);
}

void HexData::appendBaseAddress(unsigned int address, std::string& out)
{
    const uint32_t page = address >> 16;
    const uint32_t sum = 2 + 4 + ((page >> 8) & 0xFF) + (page & 0xFF);
    out += ":02000004";
    appendPair(static_cast<uint8_t>(page >> 8), out);
    appendPair(static_cast<uint8_t>(page), out);
    appendPair(static_cast<uint8_t>((256 - sum % 256) % 256), out);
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
