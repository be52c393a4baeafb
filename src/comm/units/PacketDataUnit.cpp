#include "comm/units/PacketDataUnit.h"

#include "comm/units/DataUnitPayload.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <ostream>

const boost::posix_time::ptime PacketDataUnit::mNetEpoch = boost::posix_time::microsec_clock::local_time();

PacketDataUnit::PacketDataUnit(PacketDataUnitType type, unsigned char ta, unsigned char sa)
    : mType(type), mTA(ta), mSA(sa), mTimestamp(dataunit::millisecondsSince(mNetEpoch)), mResult(Ok)
{
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance(PacketDataUnitType type, unsigned char ta,
                                                                    unsigned char sa)
{
    return boost::make_shared<PacketDataUnit>(type, ta, sa);
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance(PacketDataUnitType type,
                                                                    PacketDataUnitResult result, unsigned char ta,
                                                                    unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->mResult = result;
    return unit;
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance(PacketDataUnitType type, const unsigned char* data,
                                                                    unsigned short length, unsigned char ta,
                                                                    unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(data, length);
    return unit;
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance(PacketDataUnitType type, std::string data,
                                                                    unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(std::move(data));
    return unit;
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance(PacketDataUnitType type,
                                                                    std::vector<unsigned char> data, unsigned char ta,
                                                                    unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(std::move(data));
    return unit;
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance16(PacketDataUnitType type,
                                                                      const unsigned short* words, unsigned short count,
                                                                      unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData16(words, count);
    return unit;
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance16(PacketDataUnitType type,
                                                                      std::vector<unsigned short> words,
                                                                      unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData16(std::move(words));
    return unit;
}

boost::shared_ptr<PacketDataUnit> PacketDataUnit::getSharedInstance(const boost::shared_ptr<PacketDataUnit>& source)
{
    return getSharedInstance(source->mType, source->mData, source->mTA, source->mSA);
}

void PacketDataUnit::setData(std::vector<unsigned char> data)
{
    mData = std::move(data);
}

void PacketDataUnit::setData(std::string data)
{
    mData.assign(data.begin(), data.end());
}

void PacketDataUnit::setData(const unsigned char* data, unsigned short length)
{
    dataunit::assignBytes(mData, data, length);
}

void PacketDataUnit::setData16(std::vector<unsigned short> words)
{
    dataunit::assignWords(mData, words.data(), words.size());
}

void PacketDataUnit::setData16(const unsigned short* words, unsigned short count)
{
    dataunit::assignWords(mData, words, count);
}

std::vector<unsigned char> PacketDataUnit::getData() const
{
    return mData;
}

bool PacketDataUnit::getData(unsigned char* buffer, unsigned short* length, unsigned short capacity) const
{
    return dataunit::copyBytesOut(mData, buffer, length, capacity);
}

std::vector<unsigned short> PacketDataUnit::getData16() const
{
    return dataunit::wordView(mData);
}

bool PacketDataUnit::getData16(unsigned short* buffer, unsigned short* count, unsigned short capacity) const
{
    return dataunit::copyWordsOut(mData, buffer, count, capacity);
}

std::string PacketDataUnit::getDataAsString() const
{
    return std::string(mData.begin(), mData.end());
}

std::string PacketDataUnit::getDataAsEscapedString() const
{
    return dataunit::escapedText(mData);
}

const char* PacketDataUnit::typeText(std::int32_t type)
{
    switch (type)
    {
    case Request:
        return "Request";
    case Confirmation:
        return "Confirmation";
    case Indication:
        return "Indication";
    case ChangeParameterRequest:
        return "Change Parameter Request";
    case ChangeParameterConfirmation:
        return "Change Parameter Confirmation";
    case BreakSendRequest:
        return "Break Send Request";
    case BreakReceiveIndication:
        return "Break Receive Indication";
    default:
        return "Unknown";
    }
}

bool operator==(const boost::shared_ptr<PacketDataUnit>& left, const boost::shared_ptr<PacketDataUnit>& right)
{
    if (!left || !right)
    {
        return !left && !right;
    }
    return left->mData == right->mData;
}

bool operator!=(const boost::shared_ptr<PacketDataUnit>& left, const boost::shared_ptr<PacketDataUnit>& right)
{
    return !(left == right);
}

std::ostream& operator<<(std::ostream& out, const boost::shared_ptr<PacketDataUnit>& unit)
{
    if (!unit)
    {
        return out << "<null>";
    }
    dataunit::writeTextForm(out, PacketDataUnit::typeText(unit->mType), unit->mResult, unit->mTA, unit->mSA,
                            unit->mData);
    return out;
}
