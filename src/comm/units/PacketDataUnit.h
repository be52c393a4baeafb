#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// One message between a network layer and its packet adapter. Always held in a boost::shared_ptr; made by
// the static factories. The fields are written directly by the layers that hold the unit.
class PacketDataUnit
{
public:
    // Values without an enumerator print as "Unknown".
    enum PacketDataUnitType : std::int32_t
    {
        Request = 0,
        Confirmation = 1,
        Indication = 2,
        ChangeParameterRequest = 3,
        ChangeParameterConfirmation = 4,
        BreakSendRequest = 5,
        BreakReceiveIndication = 6,
    };

    // Every non-zero value reads as an error.
    enum PacketDataUnitResult : std::int32_t
    {
        Ok = 0,
        Error = 1,
    };

    PacketDataUnit(PacketDataUnitType type, unsigned char ta, unsigned char sa);
    virtual ~PacketDataUnit() = default;

    static boost::shared_ptr<PacketDataUnit> getSharedInstance(PacketDataUnitType type, unsigned char ta,
                                                               unsigned char sa);
    static boost::shared_ptr<PacketDataUnit> getSharedInstance(PacketDataUnitType type, PacketDataUnitResult result,
                                                               unsigned char ta, unsigned char sa);
    static boost::shared_ptr<PacketDataUnit> getSharedInstance(PacketDataUnitType type, const unsigned char* data,
                                                               unsigned short length, unsigned char ta,
                                                               unsigned char sa);
    static boost::shared_ptr<PacketDataUnit> getSharedInstance(PacketDataUnitType type, std::string data,
                                                               unsigned char ta, unsigned char sa);
    static boost::shared_ptr<PacketDataUnit> getSharedInstance(PacketDataUnitType type, std::vector<unsigned char> data,
                                                               unsigned char ta, unsigned char sa);
    static boost::shared_ptr<PacketDataUnit> getSharedInstance16(PacketDataUnitType type, const unsigned short* words,
                                                                 unsigned short count, unsigned char ta,
                                                                 unsigned char sa);
    static boost::shared_ptr<PacketDataUnit>
    getSharedInstance16(PacketDataUnitType type, std::vector<unsigned short> words, unsigned char ta, unsigned char sa);
    // Type, addresses and payload of `source`; the result starts at 0 and the timestamp is new.
    static boost::shared_ptr<PacketDataUnit> getSharedInstance(const boost::shared_ptr<PacketDataUnit>& source);

    void setData(std::vector<unsigned char> data);
    void setData(std::string data);
    void setData(const unsigned char* data, unsigned short length);
    void setData16(std::vector<unsigned short> words);
    void setData16(const unsigned short* words, unsigned short count);

    std::vector<unsigned char> getData() const;
    bool getData(unsigned char* buffer, unsigned short* length, unsigned short capacity) const;
    std::vector<unsigned short> getData16() const;
    bool getData16(unsigned short* buffer, unsigned short* count, unsigned short capacity) const;
    std::string getDataAsString() const;
    std::string getDataAsEscapedString() const;

    // The text of a unit type value, "Unknown" for values without an enumerator.
    static const char* typeText(std::int32_t type);

    PacketDataUnitType mType;
    unsigned char mTA;
    unsigned char mSA;
    std::vector<unsigned char> mData;
    std::uint32_t mTimestamp;
    PacketDataUnitResult mResult;

    // Set from the local clock while the module holding this class is initialised.
    static const boost::posix_time::ptime mNetEpoch;
};

// Payload equality; type, addresses, result and timestamp are not compared. An empty pointer equals only
// another empty pointer.
bool operator==(const boost::shared_ptr<PacketDataUnit>& left, const boost::shared_ptr<PacketDataUnit>& right);
bool operator!=(const boost::shared_ptr<PacketDataUnit>& left, const boost::shared_ptr<PacketDataUnit>& right);

// The text form; an empty pointer prints "<null>".
std::ostream& operator<<(std::ostream& out, const boost::shared_ptr<PacketDataUnit>& unit);
