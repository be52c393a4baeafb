#pragma once

#include "image/ProgData.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Reader and writer of Intel hex text. Record addresses are image addresses in addressable units; with
// units of 2 bytes a data record still carries bytes, two per unit. Nothing is scaled either way.
//
// One object reads one hex source: the base address set by 02/04 records carries over from line to
// line and from call to call.
class HexData
{
public:
    HexData(bool littleEndian, int lauInBytes);
    virtual ~HexData();

    // Reads a file line by line; on success the image holds its data, consolidated.
    bool load(boost::filesystem::path path);
    // Reads a hex text held in memory; the image is not consolidated.
    bool processData(const std::string& text);
    // Reads one record into the image or into the base address.
    bool processHexLine(std::string line);
    // True once an end-of-file record (type 01, no data) has been read.
    bool hasEndOfFile() const { return mEndOfFileSeen; }

    // The image as Intel hex: data records of at most 32 bytes that never cross a 64 Ki-unit page,
    // extended linear address records where the page changes, and the end-of-file record.
    static std::string encode(const ProgData& image);
    // The same text written to `out` as it is made, a piece at a time; false when the stream fails.
    static bool encode(const ProgData& image, std::ostream& out);
    // Appends one data record (no line end). `base` is the address with its low 16 bits cleared.
    static void encodeHexLine(unsigned int address, const uint8_t* bytes, size_t count, unsigned int base,
                              std::ostream& out);
    // Appends one extended linear address record for the upper 16 bits of `address` (no line end).
    static void encodeBaseAddress(unsigned int address, std::ostream& out);
    // Sum modulo 256 of the hexadecimal pairs after the leading ":"; 0 on a complete, correct record,
    // 255 when a pair is not hexadecimal.
    static int calcChecksum(const std::string& record);

    std::string mLastError;
    std::unique_ptr<ProgData> mProgData;
    uint32_t mBaseAddress = 0;

private:
    // One trimmed record. With `joinTouching` data records gather in runs of touching records, each run
    // added as one segment when it ends (load consolidates anyway, and a large file would otherwise hold
    // one map node per record).
    bool processRecord(std::string_view line, bool joinTouching);
    // Appends a data record's bytes to the open run, or ends that run and opens one with them.
    bool appendToRun(unsigned int start, const uint8_t* data, size_t count);
    // Adds the open run to the image as a segment; false when the image refuses it.
    bool closeRun();
    // Appends one data record's text (no line end) to `out`.
    static void appendDataRecord(unsigned int address, const uint8_t* bytes, size_t count, unsigned int base,
                                 std::string& out);
    static void appendBaseAddress(unsigned int address, std::string& out);
    // Appends the image's records to `out`, calling `flush(out, last)` after each record and once after
    // the end-of-file record; a false return from `flush` stops the encoding.
    template <typename Flush> static void encodeRecords(const ProgData& image, std::string& out, Flush&& flush);

    bool mEndOfFileSeen = false;
    std::vector<uint8_t> mRecord; // the decoded pairs of the record being read
    std::vector<uint8_t> mRun;    // the bytes of the run of touching records being read
    unsigned int mRunStart = 0;
    bool mRunOpen = false;
};
