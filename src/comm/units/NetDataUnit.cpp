#include "comm/units/NetDataUnit.h"

#include "comm/units/DataUnitPayload.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <ostream>

const boost::posix_time::ptime NetDataUnit::mNetEpoch = boost::posix_time::microsec_clock::local_time();

NetDataUnit::NetDataUnit(NetDataUnitType type, unsigned char ta, unsigned char sa)
    : mType(type), mTA(ta), mSA(sa), mTimestamp(dataunit::millisecondsSince(mNetEpoch)), mResult(Ok)
{
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance(NetDataUnitType type, unsigned char ta, unsigned char sa)
{
    return boost::make_shared<NetDataUnit>(type, ta, sa);
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance(NetDataUnitType type, NetDataUnitResult result,
                                                              unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->mResult = result;
    return unit;
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance(NetDataUnitType type, const unsigned char* data,
                                                              unsigned short length, unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(data, length);
    return unit;
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance(NetDataUnitType type, std::string data, unsigned char ta,
                                                              unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(std::move(data));
    return unit;
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance(NetDataUnitType type, std::vector<unsigned char> data,
                                                              unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(std::move(data));
    return unit;
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance16(NetDataUnitType type, const unsigned short* words,
                                                                unsigned short count, unsigned char ta,
                                                                unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData16(words, count);
    return unit;
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance16(NetDataUnitType type, std::vector<unsigned short> words,
                                                                unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData16(std::move(words));
    return unit;
}

boost::shared_ptr<NetDataUnit> NetDataUnit::getSharedInstance(const boost::shared_ptr<NetDataUnit>& source)
{
    return getSharedInstance(source->mType, source->mData, source->mTA, source->mSA);
}

void NetDataUnit::setData(std::vector<unsigned char> data)
{
    mData = std::move(data);
}

void NetDataUnit::setData(std::string data)
{
    mData.assign(data.begin(), data.end());
}

void NetDataUnit::setData(const unsigned char* data, unsigned short length)
{
    dataunit::assignBytes(mData, data, length);
}

void NetDataUnit::setData16(std::vector<unsigned short> words)
{
    dataunit::assignWords(mData, words.data(), words.size());
}

void NetDataUnit::setData16(const unsigned short* words, unsigned short count)
{
    dataunit::assignWords(mData, words, count);
}

std::vector<unsigned char> NetDataUnit::getData() const
{
    return mData;
}

bool NetDataUnit::getData(unsigned char* buffer, unsigned short* length, unsigned short capacity) const
{
    return dataunit::copyBytesOut(mData, buffer, length, capacity);
}

std::vector<unsigned short> NetDataUnit::getData16() const
{
    return dataunit::wordView(mData);
}

bool NetDataUnit::getData16(unsigned short* buffer, unsigned short* count, unsigned short capacity) const
{
    return dataunit::copyWordsOut(mData, buffer, count, capacity);
}

std::string NetDataUnit::getDataAsString() const
{
    return std::string(mData.begin(), mData.end());
}

std::string NetDataUnit::getDataAsEscapedString() const
{
    return dataunit::escapedText(mData);
}

const char* NetDataUnit::typeText(std::int32_t type)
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
    default:
        return "Unknown";
    }
}

bool operator==(const boost::shared_ptr<NetDataUnit>& left, const boost::shared_ptr<NetDataUnit>& right)
{
    if (!left || !right)
    {
        return !left && !right;
    }
    return left->mData == right->mData;
}

bool operator!=(const boost::shared_ptr<NetDataUnit>& left, const boost::shared_ptr<NetDataUnit>& right)
{
    return !(left == right);
}

std::ostream& operator<<(std::ostream& out, const boost::shared_ptr<NetDataUnit>& unit)
{
    if (!unit)
    {
        return out << "<null>";
    }
    dataunit::writeTextForm(out, NetDataUnit::typeText(unit->mType), unit->mResult, unit->mTA, unit->mSA, unit->mData);
    return out;
}
