/*
 * Reads and writes a boot table: a key, reserved words, an entry address and data blocks. Reading
 * is a state machine: load hands the file's text to processData, which drops white space, takes
 * the digits in groups of four through readGroup and gives each finished block to mProgData, which
 * is consolidated at the end of the text. The state and last block header live in the object, so a
 * text may end between two items and go on in the next call, but not inside one. Writing is
 * static: encodeForTransmission builds the bytes, encode prints them.
 */
#include "image/TiBootData.h"

#include "image/FileContent.h"
#include "image/HexDigits.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include <algorithm>

namespace {

const uint16_t kKey = 0x08AA;
const size_t kGroupDigits = 4;
// The key and the eight reserved words.
const size_t kHeaderDigits = 9 * kGroupDigits;
const size_t kReservedWords = 8;
// The size field of a block is one 16-bit count of words, so a block holds at most 65535 words or
// 131070 bytes. The limit must stay even, or a split would cut a word in two.
const size_t kMaxBlockBytes = 2 * 0xFFFF;
const size_t kBytesPerLine = 24;

// The values are stored in the public int mParsingState, whose initial 0 must remain the state
// that expects the key.
enum ParsingState
{
    kStart = 0,
    kEntry = 1,
    kBlockHeader = 2,
    kBlockData = 3,
};

uint16_t exchangeBytes(uint16_t value)
{
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

bool isKept(char c)
{
    const auto code = static_cast<unsigned char>(c);
    return code > 0x20 && code < 0x80;
}

void appendWord(std::vector<uint8_t>& bytes, uint16_t word)
{
    bytes.push_back(static_cast<uint8_t>(word & 0xFF));
    bytes.push_back(static_cast<uint8_t>(word >> 8));
}

} // namespace

TiBootData::TiBootData(bool littleEndian, int lauInBytes)
    : mProgData(std::make_unique<ProgData>(littleEndian, lauInBytes))
{
}

TiBootData::~TiBootData() = default;

bool TiBootData::fail(const std::string& text)
{
    mLastError = text;
    return false;
}

// Position and word change only on success. The digits are read in text order: 3412 gives 0x3412,
// and the caller swaps the bytes where it needs the value.
bool TiBootData::readGroup(const std::string& text, size_t& position, uint16_t& word, const char* failure)
{
    uint32_t value = 0;
    if (!parseHexDigits(text, position, kGroupDigits, value))
        return fail(failure);
    word = static_cast<uint16_t>(value);
    position += kGroupDigits;
    return true;
}

bool TiBootData::processData(std::string text)
{
    // Stripping first lets the length tests below count digits alone, whatever the line layout
    // was.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return !isKept(c); }), text.end());
    size_t position = 0;
    while (position < text.size())
    {
        const size_t left = text.size() - position;
        uint16_t word = 0;
        switch (mParsingState)
        {
        // The key and the reserved words must come in one call: 36 digits, tested before any is
        // consumed.
        case kStart:
            if (left < kHeaderDigits)
                return fail("Not enough data at start.");
            if (!readGroup(text, position, word, "Unable to parse key."))
                return false;
            if (word != exchangeBytes(kKey))
                return fail("Invalid key.");
            // The eight reserved words are skipped unread, so their content does not matter.
            position += kHeaderDigits - kGroupDigits;
            mParsingState = kEntry;
            break;
        case kEntry:
        {
            uint16_t upper = 0;
            uint16_t lower = 0;
            if (left < 2 * kGroupDigits)
                return fail("Note enough data at entry.");
            if (!readGroup(text, position, upper, "Unable to parse entry.")
                || !readGroup(text, position, lower, "Unable to parse entry."))
                return false;
            // The upper word comes first, and each word has its bytes swapped: the digits 0800
            // 0000 give 0x0008 and 0x0000, hence the address 0x00080000.
            mProgData->mStartAddress = (uint32_t{exchangeBytes(upper)} << 16) | exchangeBytes(lower);
            mParsingState = kBlockHeader;
            break;
        }
        case kBlockHeader:
        {
            if (left < kGroupDigits)
                return fail("Note enough data at block header.");
            if (!readGroup(text, position, word, "Unable to parse blocksize."))
                return false;
            mBlockUnits = exchangeBytes(word);
            if (mBlockUnits == 0)
                break; // a terminator; whatever follows is read as further blocks
            uint16_t upper = 0;
            uint16_t lower = 0;
            if (text.size() - position < 2 * kGroupDigits)
                return fail("Note enough data at block header.");
            if (!readGroup(text, position, upper, "Unable to parse address.")
                || !readGroup(text, position, lower, "Unable to parse address."))
                return false;
            mBlockAddress = (uint32_t{exchangeBytes(upper)} << 16) | exchangeBytes(lower);
            mParsingState = kBlockData;
            break;
        }
        case kBlockData:
        {
            // A block is added in one piece, so all its digits must be in this text; otherwise
            // none of them is consumed.
            if (left / kGroupDigits < mBlockUnits)
                return fail("Note enough data in block.");
            std::vector<uint8_t> bytes;
            bytes.reserve(2 * size_t{mBlockUnits});
            for (uint32_t i = 0; i < mBlockUnits; ++i)
            {
                if (!readGroup(text, position, word, "Unable to parse data."))
                    return false;
                // The text holds each unit low byte first, the image most significant byte first.
                bytes.push_back(static_cast<uint8_t>(word & 0xFF));
                bytes.push_back(static_cast<uint8_t>(word >> 8));
            }
            // A block the image refuses must not vanish silently from what a loader programs.
            if (!mProgData->addSegment(static_cast<int>(mBlockAddress), std::move(bytes)))
                return fail(boost::str(boost::format("Unable to add memory segment. %1%") % mProgData->mLastError));
            mParsingState = kBlockHeader;
            break;
        }
        default:
            return fail("Unknown parsing state.");
        }
    }
    if (!mProgData->consolidate())
        return fail(boost::str(boost::format("Unable to consolidate image. %1%") % mProgData->mLastError));
    return true;
}

bool TiBootData::load(boost::filesystem::path path)
{
    boost::system::error_code error;
    if (boost::filesystem::status(path, error).type() == boost::filesystem::file_not_found)
        return fail("File not found.");
    std::string content;
    if (!readFileContent(path, content))
        return fail("Unable to read file.");
    // Line ends are below 0x21 and fall out in processData like any other white space.
    if (!processData(std::move(content)))
        return false;
    if (!mProgData->consolidate())
        return fail(boost::str(boost::format("Unable to consolidate image. %1%") % mProgData->mLastError));
    return true;
}

void TiBootData::encodeForTransmission(const ProgData& image, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    appendWord(bytes, kKey);
    for (size_t i = 0; i < kReservedWords; ++i)
        appendWord(bytes, 0);
    appendWord(bytes, static_cast<uint16_t>(image.mStartAddress >> 16));
    appendWord(bytes, static_cast<uint16_t>(image.mStartAddress & 0xFFFF));

    // A unit size of 0 would divide by zero below, so anything under 1 counts as one byte.
    const auto lau = static_cast<uint64_t>(image.mLauInBytes > 0 ? image.mLauInBytes : 1);
    for (const auto& [start, data] : image.mSegments)
    {
        uint64_t address = start;
        for (size_t offset = 0; offset < data.size();)
        {
            // A segment of 200000 bytes becomes one block of 131070 bytes (65535 words) and one of
            // 68930 (34465 words). With two-byte units the second block starts 65535 units further
            // on, with one-byte units 131070.
            const size_t count = std::min(kMaxBlockBytes, data.size() - offset);
            appendWord(bytes, static_cast<uint16_t>(count / 2));
            appendWord(bytes, static_cast<uint16_t>(address >> 16));
            appendWord(bytes, static_cast<uint16_t>(address & 0xFFFF));
            // Each pair of image bytes is one word, sent low byte first; an odd last byte has no word.
            for (size_t i = 0; i + 1 < count; i += 2)
            {
                bytes.push_back(data[offset + i + 1]);
                bytes.push_back(data[offset + i]);
            }
            address += count / lau;
            offset += count;
        }
    }
    // A size of 0 in place of a block header ends the table, also for an image without segments.
    appendWord(bytes, 0);
}

std::string TiBootData::encode(const ProgData& image)
{
    std::vector<uint8_t> bytes;
    encodeForTransmission(image, bytes);
    std::string text;
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        text += hexDigits(bytes[i], 2);
        text += (i + 1) % kBytesPerLine == 0 ? '\n' : ' ';
    }
    return text;
}

// The digits must come without separators, since groups are cut by position. An unreadable pair
// counts as 0 instead of ending the conversion, so later groups keep their place: 12G4 gives the
// bytes 0x00, 0x12. One to three digits left at the end are ignored.
int TiBootData::encodeBytes(const std::string& digits, std::vector<uint8_t>& bytes)
{
    const size_t groups = digits.size() / kGroupDigits;
    for (size_t group = 0; group < groups; ++group)
    {
        const size_t position = group * kGroupDigits;
        uint32_t high = 0;
        uint32_t low = 0;
        if (!parseHexDigits(digits, position, 2, high))
            high = 0;
        if (!parseHexDigits(digits, position + 2, 2, low))
            low = 0;
        bytes.push_back(static_cast<uint8_t>(low));
        bytes.push_back(static_cast<uint8_t>(high));
    }
    return static_cast<int>(groups);
}
