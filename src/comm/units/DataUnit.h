#pragma once

#include "comm/units/DataUnitPayload.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

// One unit type value and its text.
struct DataUnitTypeText
{
    std::int32_t type;
    const char* text;
};

// What NetDataUnit and PacketDataUnit share: one payload of bytes or 16-bit words with a unit type, target
// and source addresses, a result and a timestamp. The two stay distinct types with the same layout; they
// differ only in how they number their unit types.
//
// `Unit` is the class itself; `Kinds` gives it its unit types (`Type`), their texts (`kTypeTexts`) and the
// epoch its timestamps count from (`mNetEpoch`). Always held in a boost::shared_ptr and made by the static
// factories; the fields are written directly by the layers that hold the unit.
template <class Unit, class UnitKinds> class DataUnit : public UnitKinds
{
public:
    using Kinds = UnitKinds;
    using Type = typename Kinds::Type;
    // Every non-zero value reads as an error.
    enum Result : std::int32_t
    {
        Ok = 0,
        Error = 1,
    };
    using Pointer = boost::shared_ptr<Unit>;

    DataUnit(Type type, unsigned char ta, unsigned char sa)
        : mType(type), mTA(ta), mSA(sa), mTimestamp(dataunit::millisecondsSince(Kinds::mNetEpoch)), mResult(Ok)
    {
    }
    virtual ~DataUnit() = default;

    static Pointer getSharedInstance(Type type, unsigned char ta, unsigned char sa);
    static Pointer getSharedInstance(Type type, Result result, unsigned char ta, unsigned char sa);
    static Pointer getSharedInstance(Type type, const unsigned char* data, unsigned short length, unsigned char ta,
                                     unsigned char sa);
    static Pointer getSharedInstance(Type type, std::string data, unsigned char ta, unsigned char sa);
    static Pointer getSharedInstance(Type type, std::vector<unsigned char> data, unsigned char ta, unsigned char sa);
    static Pointer getSharedInstance16(Type type, const unsigned short* words, unsigned short count, unsigned char ta,
                                       unsigned char sa);
    static Pointer getSharedInstance16(Type type, std::vector<unsigned short> words, unsigned char ta,
                                       unsigned char sa);
    // Type, addresses and payload of `source`; the result starts at 0 and the timestamp is new.
    static Pointer getSharedInstance(const Pointer& source);

    void setData(std::vector<unsigned char> data) { mData = std::move(data); }
    void setData(std::string data) { mData.assign(data.begin(), data.end()); }
    void setData(const unsigned char* data, unsigned short length) { dataunit::assignBytes(mData, data, length); }
    void setData16(std::vector<unsigned short> words) { dataunit::assignWords(mData, words.data(), words.size()); }
    void setData16(const unsigned short* words, unsigned short count) { dataunit::assignWords(mData, words, count); }

    std::vector<unsigned char> getData() const { return mData; }
    bool getData(unsigned char* buffer, unsigned short* length, unsigned short capacity) const
    {
        return dataunit::copyBytesOut(mData, buffer, length, capacity);
    }
    std::vector<unsigned short> getData16() const { return dataunit::wordView(mData); }
    bool getData16(unsigned short* buffer, unsigned short* count, unsigned short capacity) const
    {
        return dataunit::copyWordsOut(mData, buffer, count, capacity);
    }
    std::string getDataAsString() const { return std::string(mData.begin(), mData.end()); }
    std::string getDataAsEscapedString() const { return dataunit::escapedText(mData); }

    // The text of a unit type value, "Unknown" for values without an enumerator.
    static const char* typeText(std::int32_t type)
    {
        for (const DataUnitTypeText& entry : Kinds::kTypeTexts)
            if (entry.type == type)
                return entry.text;
        return "Unknown";
    }

    Type mType;
    unsigned char mTA;
    unsigned char mSA;
    std::vector<unsigned char> mData;
    std::uint32_t mTimestamp;
    Result mResult;
};

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer DataUnit<Unit, Kinds>::getSharedInstance(Type type, unsigned char ta,
                                                                                 unsigned char sa)
{
    return boost::make_shared<Unit>(type, ta, sa);
}

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer DataUnit<Unit, Kinds>::getSharedInstance(Type type, Result result,
                                                                                 unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->mResult = result;
    return unit;
}

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer DataUnit<Unit, Kinds>::getSharedInstance(Type type, const unsigned char* data,
                                                                                 unsigned short length,
                                                                                 unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(data, length);
    return unit;
}

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer DataUnit<Unit, Kinds>::getSharedInstance(Type type, std::string data,
                                                                                 unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(std::move(data));
    return unit;
}

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer
DataUnit<Unit, Kinds>::getSharedInstance(Type type, std::vector<unsigned char> data, unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData(std::move(data));
    return unit;
}

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer
DataUnit<Unit, Kinds>::getSharedInstance16(Type type, const unsigned short* words, unsigned short count,
                                           unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData16(words, count);
    return unit;
}

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer DataUnit<Unit, Kinds>::getSharedInstance16(Type type,
                                                                                   std::vector<unsigned short> words,
                                                                                   unsigned char ta, unsigned char sa)
{
    auto unit = getSharedInstance(type, ta, sa);
    unit->setData16(std::move(words));
    return unit;
}

template <class Unit, class Kinds>
typename DataUnit<Unit, Kinds>::Pointer DataUnit<Unit, Kinds>::getSharedInstance(const Pointer& source)
{
    return getSharedInstance(source->mType, source->mData, source->mTA, source->mSA);
}

// Whether U is one of the data unit classes.
template <class U>
concept DataUnitClass = std::is_base_of_v<DataUnit<U, typename U::Kinds>, U>;

// Payload equality; type, addresses, result and timestamp are not compared. An empty pointer equals only
// another empty pointer.
template <DataUnitClass Unit> bool operator==(const boost::shared_ptr<Unit>& left, const boost::shared_ptr<Unit>& right)
{
    if (!left || !right)
    {
        return !left && !right;
    }
    return left->mData == right->mData;
}

template <DataUnitClass Unit> bool operator!=(const boost::shared_ptr<Unit>& left, const boost::shared_ptr<Unit>& right)
{
    return !(left == right);
}

// The text form; an empty pointer prints "<null>".
template <DataUnitClass Unit> std::ostream& operator<<(std::ostream& out, const boost::shared_ptr<Unit>& unit)
{
    if (!unit)
    {
        return out << "<null>";
    }
    dataunit::writeTextForm(out, Unit::typeText(unit->mType), unit->mResult, unit->mTA, unit->mSA, unit->mData);
    return out;
}
