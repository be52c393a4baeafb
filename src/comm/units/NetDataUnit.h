#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// One message between a loader and its network layer. Always held in a boost::shared_ptr; made by the
// static factories. The fields are written directly by the layers that hold the unit.
class NetDataUnit
{
public:
    // Values 2 and 6 have no enumerator; they print as "Unknown".
    enum NetDataUnitType : std::int32_t
    {
        Request = 0,
        Confirmation = 1,
        Indication = 3,
        ChangeParameterRequest = 4,
        ChangeParameterConfirmation = 5,
    };

    // Every non-zero value reads as an error.
    enum NetDataUnitResult : std::int32_t
    {
        Ok = 0,
        Error = 1,
    };

    NetDataUnit(NetDataUnitType type, unsigned char ta, unsigned char sa);
    virtual ~NetDataUnit() = default;

    static boost::shared_ptr<NetDataUnit> getSharedInstance(NetDataUnitType type, unsigned char ta, unsigned char sa);
    static boost::shared_ptr<NetDataUnit> getSharedInstance(NetDataUnitType type, NetDataUnitResult result,
                                                            unsigned char ta, unsigned char sa);
    static boost::shared_ptr<NetDataUnit> getSharedInstance(NetDataUnitType type, const unsigned char* data,
                                                            unsigned short length, unsigned char ta, unsigned char sa);
    static boost::shared_ptr<NetDataUnit> getSharedInstance(NetDataUnitType type, std::string data, unsigned char ta,
                                                            unsigned char sa);
    static boost::shared_ptr<NetDataUnit> getSharedInstance(NetDataUnitType type, std::vector<unsigned char> data,
                                                            unsigned char ta, unsigned char sa);
    static boost::shared_ptr<NetDataUnit> getSharedInstance16(NetDataUnitType type, const unsigned short* words,
                                                              unsigned short count, unsigned char ta, unsigned char sa);
    static boost::shared_ptr<NetDataUnit> getSharedInstance16(NetDataUnitType type, std::vector<unsigned short> words,
                                                              unsigned char ta, unsigned char sa);
    // Type, addresses and payload of `source`; the result starts at 0 and the timestamp is new.
    static boost::shared_ptr<NetDataUnit> getSharedInstance(const boost::shared_ptr<NetDataUnit>& source);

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

    NetDataUnitType mType;
    unsigned char mTA;
    unsigned char mSA;
    std::vector<unsigned char> mData;
    std::uint32_t mTimestamp;
    NetDataUnitResult mResult;

    // Set from the local clock while the module holding this class is initialised.
    static const boost::posix_time::ptime mNetEpoch;
};

// Payload equality; type, addresses, result and timestamp are not compared. An empty pointer equals only
// another empty pointer.
bool operator==(const boost::shared_ptr<NetDataUnit>& left, const boost::shared_ptr<NetDataUnit>& right);
bool operator!=(const boost::shared_ptr<NetDataUnit>& left, const boost::shared_ptr<NetDataUnit>& right);

// The text form; an empty pointer prints "<null>".
std::ostream& operator<<(std::ostream& out, const boost::shared_ptr<NetDataUnit>& unit);
