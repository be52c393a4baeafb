#pragma once

#include "torvex/targets/ChipDefData.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One row of booleans per flash bank; which sectors a row counts depends on the operation (all sectors,
// the erasable ones or the OTP ones).
using SectorMask = std::vector<std::vector<bool>>;
// Start address -> length, both in addressable units.
using AddressRangeMap = std::map<uint32_t, uint32_t>;
// The streaming writer the configuration forms are written with; the caller has an object open.
using FormJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
// Writes the texts as one JSON array of strings.
void writeFormStringArray(FormJsonWriter& writer, const std::vector<std::string>& texts);

// A chip definition parsed from chip JSON, with the memory questions that programming, packaging and
// debugging ask about the chip. Queries on a ChipDef without a definition answer as for a chip that
// declares nothing (no memory, byte addressed): false or empty results.
class ChipDef
{
public:
    // A program image's segments: start address (addressable units) -> bytes (the image's segment map).
    using SegmentMap = std::map<unsigned int, std::vector<uint8_t>>;

    ChipDef() = default;
    ChipDef(const ChipDef&) = delete;
    ChipDef& operator=(const ChipDef&) = delete;
    virtual ~ChipDef();

    // Replaces the definition; after a failure there is none and getLastError tells why.
    bool set(std::string name, std::string definition);
    bool hasDefinition() const { return mData != nullptr; }
    std::string getLastError() const { return mLastError; }

    std::string getDefinition() const;
    std::string getType() const;
    std::string getScript() const;
    uint32_t getFlashAlignment() const;
    int32_t getFlashBlockSize() const;
    uint32_t getFlashBankMode() const;
    bool lauIsByte() const;
    unsigned getLauInBytes() const;
    bool isLittleEndian() const { return true; }
    bool hasFlashMemory() const;
    std::vector<int32_t> getDebugCores() const;
    static void flipBytes(std::vector<uint8_t>& bytes);

    // Sector masks and address queries. Lengths are in bytes, addresses in addressable units.
    bool updateFlashSectorMask(uint32_t start, uint32_t lengthBytes, SectorMask& imageMask) const;
    bool getEraseableSectorMask(const SectorMask& imageMask, SectorMask& erasableMask) const;
    bool getOtpSectorMask(const SectorMask& imageMask, SectorMask& otpMask) const;
    bool getEraseAddressRange(const SectorMask& erasableMask, AddressRangeMap& ranges) const;
    bool getFlashAddressFilter(AddressRangeMap& ranges) const;
    bool getErasableSectorTag(size_t bank, size_t erasableIndex, std::string& tag) const;
    bool containsProtected(uint32_t start, uint32_t lengthBytes) const;
    bool getSecurityZoneInfo(size_t index, std::string& tag, uint32_t& base) const;
    bool getCertificateAddressRange(const std::string& name, uint32_t& start, uint32_t& size) const;
    bool getCpuFlashAddressRange(const std::string& cpu, uint32_t& start, uint32_t& length);
    std::vector<std::string> getDomainTags() const;
    bool checkPartId(uint32_t partId, std::string& message) const;

    // The six-byte segment that, placed right after the image's data, makes the chip's CRC over its CRC
    // range come out at the fixed value.
    bool calcCrcSegment(const SegmentMap& image, std::pair<unsigned int, std::vector<uint8_t>>& segment);

    // GDB memory-map XML of the chip's RAM and flash.
    bool getGdbMemoryMap(std::string& out);

    // Configuration-form fields: the writer variants add one member to each open object, the text
    // variants merge one member into JSON object texts.
    bool getErasableSectorSelector(std::string label, FormJsonWriter& fields, FormJsonWriter& values) const;
    bool getErasableSectorSelector(std::string& fields, std::string& values) const;
    bool getCsmKeyConfigurator(FormJsonWriter& fields, FormJsonWriter& values) const;
    bool getCsmKeyConfigurator(std::string& fields, std::string& values) const;

private:
    const ChipDefData& data() const;

    std::unique_ptr<ChipDefData> mData;
    std::string mLastError;
};
