#pragma once

#include "image/ProgData.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The boot table that C2000 boot ROMs take over a serial line: a stream of 16-bit words (key 0x08AA,
// eight reserved words, the entry point, then blocks of size, address and data, ended by a size of 0),
// each word sent low byte first. Read from its hexadecimal text form; written as bytes or as text.
//
// One object reads one table: the parsing state carries over from one processData call to the next.
class TiBootData
{
public:
    TiBootData(bool littleEndian, int lauInBytes);
    virtual ~TiBootData();

    // Reads a boot-table text file; the image is consolidated on success.
    bool load(boost::filesystem::path path);
    // Reads boot-table text, continuing from the current parsing state. Only characters above 0x20 and
    // below 0x80 count, so white space may stand anywhere, even inside a group of four digits.
    bool processData(std::string text);

    // Replaces `bytes` with the boot table of `image` as sent to a boot ROM.
    static void encodeForTransmission(const ProgData& image, std::vector<uint8_t>& bytes);
    // The bytes of encodeForTransmission as upper-case text, 24 bytes a line.
    static std::string encode(const ProgData& image);
    // Appends two bytes, low byte first, for every complete group of four digits; the number of groups.
    static int encodeBytes(const std::string& digits, std::vector<uint8_t>& bytes);

    std::string mLastError;
    std::unique_ptr<ProgData> mProgData;
    // 0 start, 1 entry point, 2 block header, 3 block data.
    int mParsingState = 0;

private:
    bool readGroup(const std::string& text, size_t& position, uint16_t& word, const char* failure);
    bool fail(const std::string& text);

    // The block whose header was read last, for state 3.
    uint32_t mBlockUnits = 0;
    uint32_t mBlockAddress = 0;
};
