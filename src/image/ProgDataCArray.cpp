#include "image/ProgData.h"

#include "image/Crc16.h"
#include "image/HexDigits.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <vector>

namespace {

const int kRecordDataBytes = 32;

void appendWord(std::vector<uint8_t>& record, unsigned short value, unsigned short& crc)
{
    record.push_back(static_cast<uint8_t>(value >> 8));
    record.push_back(static_cast<uint8_t>(value & 0xFF));
    Crc16::update(value, crc);
}

void appendByte(std::vector<uint8_t>& record, uint8_t value, unsigned short& crc)
{
    record.push_back(value);
    Crc16::update(static_cast<unsigned char>(value), crc);
}

std::string elementsLine(const std::vector<uint8_t>& record, int width)
{
    std::string line = "\t";
    const size_t step = width == 1 ? 1 : 2;
    for (size_t i = 0; i + step <= record.size(); i += step)
    {
        if (i != 0)
            line += ", ";
        line += width == 1 ? "0x" + hexDigits(record[i], 2, true)
                           : "0x" + hexDigits(static_cast<uint32_t>(record[i] << 8 | record[i + 1]), 4, true);
    }
    return line;
}

} // namespace

bool ProgData::payloadHexInCArray(int width, bool appendCrc, std::string caption, std::string& output)
{
    if (appendCrc)
    {
        mLastError = "Appending CRC not supported.";
        return false;
    }
    // An overlap leaves its text in mLastError; the export goes on with the segments as they are.
    consolidate();
    ProgData::SegmentMap blocks;
    getBinaryDataForProgramming(kRecordDataBytes, blocks, false);

    const bool exchangePairs = mLauInBytes != 2 && width != 1;
    std::vector<std::vector<uint8_t>> records;
    for (const auto& [address, data] : blocks)
    {
        if (exchangePairs && data.size() % 2 != 0)
        {
            mLastError = "Odd number of bytes not supported.";
            return false;
        }
        std::vector<uint8_t> record;
        unsigned short crc = 0;
        Crc16::init(crc);
        appendWord(record, static_cast<unsigned short>(data.size() + 4), crc);
        appendWord(record, static_cast<unsigned short>(address >> 16), crc);
        appendWord(record, static_cast<unsigned short>(address & 0xFFFF), crc);
        for (size_t i = 0; i < data.size(); i += exchangePairs ? 2 : 1)
        {
            if (exchangePairs)
            {
                appendByte(record, data[i + 1], crc);
                appendByte(record, data[i], crc);
            }
            else
            {
                appendByte(record, data[i], crc);
            }
        }
        record.push_back(static_cast<uint8_t>(crc >> 8));
        record.push_back(static_cast<uint8_t>(crc & 0xFF));
        records.push_back(std::move(record));
    }
    records.push_back({0x00, 0x00, 0x1D, 0x0F});

    std::string text = "/*\n";
    text += "\tThis file has been automatically generated - DO NOT EDIT!\n";
    text += "\t\n";
    text += "\tImage data for: " + caption + "\n";
    text += "\tCreated: " + boost::gregorian::to_simple_string(boost::gregorian::day_clock::universal_day()) + "\n";
    text += "*/\n";
    text += "#include \"includes.h\"\n";
    text += width == 1 ? "const unsigned char ImageData[] = {\n" : "const uint16_t ImageData[] = {\n";
    for (size_t i = 0; i < records.size(); ++i)
        text += elementsLine(records[i], width) + (i + 1 < records.size() ? ",\n" : "\n");
    text += "};\n";
    output = std::move(text);
    return true;
}
