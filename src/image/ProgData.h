#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// A program image: address-ordered segments of bytes in the device's addressable units (LAU, 1 or 2
// bytes), with its byte order, start address, notes and an optional loader image that travels with it.
//
// Addresses are unsigned 32-bit values in addressable units; sizes, lengths, block sizes and alignments
// are in bytes. With units of 2 bytes every unit is stored most significant byte first, whatever
// mLittleEndian says: the flag only governs how incoming 16/32-bit values are split into bytes.
//
// The fields are public on purpose: the file readers and the package code fill them directly.
// No locking: callers sharing an image between threads serialise access themselves.
class ProgData
{
public:
    // Start address (units) to bytes. Other components code against exactly this type.
    using SegmentMap = std::map<unsigned int, std::vector<uint8_t>>;
    // One past the last addressable unit: addresses are 32-bit.
    static constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;

    ProgData(bool littleEndian, int lauInBytes);
    // Deep copy, the loader image included.
    ProgData(const ProgData& other);
    // Copy holding only the segments that lie wholly inside one range of `filter` (start to length,
    // both in units); notes and the loader image are copied unfiltered.
    ProgData(const ProgData& other, const std::map<unsigned int, unsigned int>& filter);
    ProgData& operator=(const ProgData& other);
    virtual ~ProgData();

    // --- Segments -------------------------------------------------------------------------------------
    // Stores a segment; refuses a byte count that is not a multiple of the unit size, a start that a
    // segment already has, a segment reaching past 0xFFFFFFFF, and every segment of an image whose unit
    // size is not 1 or 2. Overlaps with other segments are found by consolidate().
    bool addSegment(int address, std::vector<uint8_t> bytes);
    bool addSegment(std::pair<unsigned int, std::vector<uint8_t>> segment);
    bool addSegment(int address, std::vector<uint16_t> values);
    bool addSegment(int address, std::vector<uint32_t> values);
    // Merges touching segments; "Data overlap." when a segment starts inside the one before it.
    bool consolidate();
    void eraseAllSegments();
    // Removes the notes and the loader image; the segments stay.
    void prune();
    bool addLoader(const ProgData& loader);

    // Value of one unit; an absent unit reads 0xFF (units of 1 byte) or 0xFFFFFFFF (units of 2 bytes).
    unsigned int getVal(unsigned int address) const;
    // Start of the first segment; 0 for an empty image.
    unsigned int getBottomAddress() const;
    // First address after the last segment (unsigned 32-bit); 0 for an empty image.
    unsigned int getTopAddress() const;

    // --- Blocks and extraction ------------------------------------------------------------------------
    // Cuts every segment into blocks of at most blockSize bytes keyed by their unit address, added to
    // `blocks` without replacing entries it already holds. With units of 2 bytes and `swapBytes` every
    // unit is written low byte first. False (nothing added) for a block size of 0; a negative block
    // size throws std::length_error.
    bool getBinaryDataForProgramming(int blockSize, SegmentMap& blocks, bool swapBytes) const;
    // As above with units of 2 bytes always written low byte first.
    bool getBinaryDataForGdbProgramming(int blockSize, SegmentMap& blocks) const;
    // The whole image from bottom to top address, gaps filled.
    std::vector<uint8_t> getAsSingleBinaryBlock(unsigned char fill) const;
    // The window of `size` bytes from `address`, gaps filled, cut after the last byte the image holds
    // in it; empty when the image holds nothing there. Only that extent is allocated, however wide the
    // window.
    std::vector<uint8_t> getBinaryBlock(unsigned int address, unsigned int size, unsigned char fill) const;
    // The byte counts those two return, found without filling anything: a caller checks them against
    // kMaxFilledBlockBytes before it asks for the block.
    uint64_t getSingleBinaryBlockSize() const;
    uint64_t getBinaryBlockSize(unsigned int address, unsigned int size) const;
    // No memory of a device the system programs comes near this; a gap-filled block any larger only comes
    // from a sparse image (a stray segment far from the rest), which is refused rather than filled.
    static constexpr uint64_t kMaxFilledBlockBytes = uint64_t{16} << 20;

    // --- Notes, definitions and reports ---------------------------------------------------------------
    bool addNote(std::string text);
    bool addNote(std::vector<uint8_t> bytes);
    std::string getNoteAsString(int index) const;
    void printNotes(std::ostream& out) const;
    void printMap(std::ostream& out) const;
    // Mode 10: loader image, map and notes; any other mode: the summary.
    void printAll(std::ostream& out, int mode) const;
    std::string getInfo(int mode) const;
    // Whole text of the first note that is a JSON object with the top-level member `name`.
    std::string getDefinition(std::string name) const;
    // Replaces the member `name` of that definition by the one of `definition`.
    bool replaceDefinition(std::string name, std::string definition);
    // True when both images hold the same data; an absent unit equals an erased one.
    bool compareBinary(const ProgData& other, bool& equal, std::ostream& report) const;

    // --- Image files and C export (ProgDataFiles.cpp, ProgDataCArray.cpp) ----------------------------
    // A new image read from an object file or TI boot table, chosen by extension (any letter case):
    // ".out"/".elf" are ELF when they start with the ELF magic, TI COFF otherwise; ".hex" is a TI boot
    // table. Empty pointer and `error` set on failure; never a partially read image.
    static boost::shared_ptr<ProgData> getFromBinaryFile(boost::filesystem::path path, std::string& error);
    // A new image read from an Intel hex file (".hex" only) with the given byte order and unit size.
    static boost::shared_ptr<ProgData> getFromHexFile(boost::filesystem::path path, bool littleEndian,
                                                      int lauInBytes, std::string& error);
    // The image as the C source of one constant array, ImageData: a record per block of at most 32 bytes
    // (length, unit address, data, CRC-16/CCITT-FALSE, multi-byte fields most significant byte first),
    // ended by the record 00 00 1D 0F. Elements are bytes for `width` 1, else 16-bit words. Touching
    // segments are merged first. On failure the reason is in mLastError and `output` is left alone.
    bool payloadHexInCArray(int width, bool appendCrc, std::string caption, std::string& output);

    // --- Padding and removal --------------------------------------------------------------------------
    // Fills with 0xFF so that every run of data starts on `alignment` and spans whole `blockSize`
    // blocks (both in bytes), then merges and verifies the result.
    bool padAndAlign(unsigned long blockSize, unsigned long alignment);
    // Cuts the range of `length` bytes from `address` out of the image; the number of bytes removed.
    unsigned long removeDataBlock(unsigned int address, unsigned long length);

    std::string mLastError;
    int mLauInBytes;
    bool mLittleEndian;
    unsigned int mStartAddress;
    SegmentMap mSegments;
    std::vector<std::vector<uint8_t>> mNotes;
    std::unique_ptr<ProgData> mLoader;

private:
    bool cutIntoBlocks(int blockSize, SegmentMap& blocks, bool swapBytes) const;
    // Units covered by a segment of `byteCount` bytes.
    uint64_t unitCount(size_t byteCount) const { return byteCount / static_cast<unsigned>(mLauInBytes); }
    // First segment that covers `address` or, when none does, the first that starts after it.
    SegmentMap::const_iterator firstSegmentFrom(unsigned int address) const;
    // Calls visit(segment, first unit, end unit) for every non-empty part of a segment that lies in the
    // window [address, windowEnd) (units).
    template <typename Visit> void visitWindow(unsigned int address, uint64_t windowEnd, Visit visit) const;
    int findDefinitionNote(const std::string& name) const;
};
