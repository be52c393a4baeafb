/*
 * Pins down the behaviour that NetDataUnit and PacketDataUnit have in common: stream text,
 * factories, payload access, copying, equality and timestamps. The text tests name each class
 * explicitly, because type names and values differ, while the payload tests are typed and run once
 * per class. Most checks are tables of cases walked by a loop, with the case name or capacity
 * printed on failure. The units are built through the getSharedInstance factories, so these are
 * exercised throughout.
 */
#include "comm/units/DataUnitPayload.h"
#include "comm/units/NetDataUnit.h"
#include "comm/units/PacketDataUnit.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// Streams the shared pointer itself, not the unit behind it, so an empty pointer can be printed as
// well.
template <class Unit> std::string textOf(const boost::shared_ptr<Unit>& unit)
{
    std::ostringstream out;
    out << unit;
    return out.str();
}

} // namespace

// The casts to the enum types feed in raw numbers, which must give "Unknown" for a type without a
// text and ERROR for result 5. Addresses are expected in decimal.
TEST(DataUnitText, TextFormsOfBothClasses)
{
    struct Case
    {
        const char* name;
        // A function instead of a finished string, so each text is produced inside the loop, next
        // to its case name.
        std::function<std::string()> text;
        std::string expected;
    } cases[] = {
        {"net confirmation without payload",
         [] { return textOf(NetDataUnit::getSharedInstance(NetDataUnit::Confirmation, 1, 2)); },
         "Confirmation (OK) (TA=1, SA=2)"},
        {"net type 2", [] { return textOf(NetDataUnit::getSharedInstance(NetDataUnit::NetDataUnitType(2), 3, 4)); },
         "Unknown (OK) (TA=3, SA=4)"},
        {"net type 6", [] { return textOf(NetDataUnit::getSharedInstance(NetDataUnit::NetDataUnitType(6), 0, 0)); },
         "Unknown (OK) (TA=0, SA=0)"},
        {"net parameter confirmation with error",
         []
         {
             return textOf(
                 NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterConfirmation, NetDataUnit::Error, 14, 200));
         },
         "Change Parameter Confirmation (ERROR) (TA=14, SA=200)"},
        {"net result 5 reads as error",
         [] {
             // Result 5 must read as ERROR just like NetDataUnit::Error, so the text may not
             // depend on that one value. The address 255 also checks that the top byte value
             // prints as a number.
             return textOf(
                 NetDataUnit::getSharedInstance(NetDataUnit::Indication, NetDataUnit::NetDataUnitResult(5), 255, 0));
         },
         "Indication (ERROR) (TA=255, SA=0)"},
        {"net payload in lowercase hexadecimal",
         [] {
             // Payload bytes are not padded here: 0x0A reads 0xa and 0x00 reads 0x0. The escaped
             // form tested further down uses two digits instead.
             return textOf(NetDataUnit::getSharedInstance(NetDataUnit::Request, Bytes{0x0A, 0xFF, 0x00}, 1, 2));
         },
         "Request (OK) (TA=1, SA=2): 0xa;0xff;0x0"},
        {"net empty pointer", [] { return textOf(boost::shared_ptr<NetDataUnit>()); }, "<null>"},
        {"packet type 2", [] { return textOf(PacketDataUnit::getSharedInstance(PacketDataUnit::Indication, 1, 2)); },
         "Indication (OK) (TA=1, SA=2)"},
        {"packet type 3",
         [] { return textOf(PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterRequest, 1, 2)); },
         "Change Parameter Request (OK) (TA=1, SA=2)"},
        {"packet type 5",
         [] { return textOf(PacketDataUnit::getSharedInstance(PacketDataUnit::BreakSendRequest, 1, 2)); },
         "Break Send Request (OK) (TA=1, SA=2)"},
        {"packet type 6",
         [] { return textOf(PacketDataUnit::getSharedInstance(PacketDataUnit::BreakReceiveIndication, 1, 2)); },
         "Break Receive Indication (OK) (TA=1, SA=2)"},
        {"packet type 7",
         [] { return textOf(PacketDataUnit::getSharedInstance(PacketDataUnit::PacketDataUnitType(7), 1, 2)); },
         "Unknown (OK) (TA=1, SA=2)"},
        {"packet result 5 reads as error",
         []
         {
             return textOf(PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation,
                                                             PacketDataUnit::PacketDataUnitResult(5), 1, 2));
         },
         "Confirmation (ERROR) (TA=1, SA=2)"},
        {"packet empty pointer", [] { return textOf(boost::shared_ptr<PacketDataUnit>()); }, "<null>"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text(), c.expected) << c.name;
    }
}

// The stream is set to hexadecimal beforehand. The addresses must still read 10 and 11, not a and
// b, and the 255 written afterwards must not read ff: the operator leaves the stream in decimal
// and does not restore the caller's base.
TEST(DataUnitText, StreamIsLeftDecimal)
{
    std::ostringstream out;
    out << std::hex << PacketDataUnit::getSharedInstance(PacketDataUnit::Request, Bytes{0xAB}, 10, 11) << " " << 255;
    EXPECT_EQ(out.str(), "Request (OK) (TA=10, SA=11): 0xab 255");
}

// The payload behaviour is the same in both classes.
template <class Unit> class DataUnitPayload : public ::testing::Test
{
};
using UnitClasses = ::testing::Types<NetDataUnit, PacketDataUnit>;
// Each TYPED_TEST below is instantiated for both classes, so a check added there must hold for
// both.
TYPED_TEST_SUITE(DataUnitPayload, UnitClasses);

TYPED_TEST(DataUnitPayload, FactoriesAndWriters)
{
    using Unit = TypeParam;
    const auto type = Unit::Request;
    // One byte longer than the pointer case uses: with length 3 the 4 must not appear in the
    // payload.
    const unsigned char raw[] = {1, 2, 3, 4};
    const unsigned short words[] = {0x1234, 0xABCD};
    // The string case passes its length explicitly, since a string built from the literal alone
    // would end at the zero byte. The null pointer case gives length 5 and still expects an empty
    // payload, so the length must not be used when there is no data.
    struct Case
    {
        const char* name;
        boost::shared_ptr<Unit> unit;
        Bytes expected;
    } cases[] = {
        {"empty", Unit::getSharedInstance(type, 7, 8), {}},
        {"pointer and length", Unit::getSharedInstance(type, raw, 3, 7, 8), {1, 2, 3}},
        {"string keeps zero bytes", Unit::getSharedInstance(type, std::string("a\0b", 3), 7, 8), {'a', 0, 'b'}},
        {"vector", Unit::getSharedInstance(type, Bytes{9, 8}, 7, 8), {9, 8}},
        {"words high byte first", Unit::getSharedInstance16(type, words, 2, 7, 8), {0x12, 0x34, 0xAB, 0xCD}},
        {"word vector", Unit::getSharedInstance16(type, std::vector<unsigned short>{0x1234}, 7, 8), {0x12, 0x34}},
        {"null pointer is empty", Unit::getSharedInstance(type, nullptr, 5, 7, 8), {}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.unit->mData, c.expected) << c.name;
        EXPECT_EQ(c.unit->mTA, 7) << c.name;
        // Target 7 and source 8 differ, so a factory that swapped the two would fail.
        EXPECT_EQ(c.unit->mSA, 8) << c.name;
        EXPECT_EQ(c.unit->mResult, 0) << c.name;
    }

    // Each writer replaces what was there.
    auto unit = Unit::getSharedInstance(type, Bytes{1, 2, 3, 4, 5}, 0, 0);
    // Five bytes shrink to two, which shows that the old tail goes away; 0x1234 is stored as 0x12,
    // 0x34.
    unit->setData16(std::vector<unsigned short>{0x1234});
    EXPECT_EQ(unit->mData, (Bytes{0x12, 0x34}));
    unit->setData(std::string("xy"));
    EXPECT_EQ(unit->getDataAsString(), "xy");
    // Length 1 takes only the first element of raw; the setData16 call below does the same with
    // words, leaving 0xABCD out.
    unit->setData(raw, 1);
    EXPECT_EQ(unit->getData(), (Bytes{1}));
    unit->setData16(words, 1);
    EXPECT_EQ(unit->getData16(), (std::vector<unsigned short>{0x1234}));
    unit->setData(Bytes{});
    EXPECT_TRUE(unit->getData().empty());
}

TYPED_TEST(DataUnitPayload, CopyOutAtAndBelowCapacity)
{
    using Unit = TypeParam;
    auto unit = Unit::getSharedInstance(Unit::Request, Bytes{0x12, 0x34, 0x56}, 0, 0);
    // Three bytes make two words: 0x12 and 0x34 join to 0x1234, and the last byte becomes the high
    // half of 0x5600, filled up with zero.
    EXPECT_EQ(unit->getData16(), (std::vector<unsigned short>{0x1234, 0x5600}));

    struct Case
    {
        // Counted in bytes for getData and in words for getData16.
        unsigned short capacity;
        bool fits;
    };
    // The payload has 3 bytes, so 3 is the exact fit, 2 is one short, 4 leaves room and 0 offers
    // none.
    for (const Case c : {Case{3, true}, Case{2, false}, Case{4, true}, Case{0, false}})
    {
        // 0xEE does not occur in the payload, so an untouched buffer can be told from a written
        // one.
        unsigned char buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        // 99 is never a right answer here; it shows that the length is written on failure too, as
        // 0.
        unsigned short length = 99;
        EXPECT_EQ(unit->getData(buffer, &length, c.capacity), c.fits) << c.capacity;
        EXPECT_EQ(length, c.fits ? 3 : 0) << c.capacity;
        EXPECT_EQ(buffer[0], c.fits ? 0x12 : 0xEE) << "the buffer is left alone when it is too small";
    }
    // Odd payload: the word view needs two words.
    for (const Case c : {Case{2, true}, Case{1, false}})
    {
        unsigned short words[4] = {};
        unsigned short count = 99;
        EXPECT_EQ(unit->getData16(words, &count, c.capacity), c.fits) << c.capacity;
        EXPECT_EQ(count, c.fits ? 2 : 0) << c.capacity;
        // When the call fails, only the count is checked, not the contents of the word buffer.
        if (c.fits)
        {
            EXPECT_EQ(words[1], 0x5600);
        }
    }
    // An empty payload always fits.
    auto empty = Unit::getSharedInstance(Unit::Request, 0, 0);
    unsigned short length = 99;
    // A null buffer with capacity 0 must succeed, because there is nothing to copy; the length
    // still changes from 99 to 0.
    EXPECT_TRUE(empty->getData(nullptr, &length, 0));
    EXPECT_EQ(length, 0);
}

TYPED_TEST(DataUnitPayload, EscapedText)
{
    using Unit = TypeParam;
    // The bytes sit on the edges of printable ASCII. Space (0x20) and ~ (0x7E) stay as they are,
    // while their neighbours 0x1F and 0x7F are escaped with two lowercase digits. The backslash is
    // kept single, not doubled.
    auto unit = Unit::getSharedInstance(Unit::Request, Bytes{'A', '\\', ' ', '~', 0x0D, 0xFF, 0x7F, 0x00, 0x1F}, 0, 0);
    EXPECT_EQ(unit->getDataAsEscapedString(), "A\\ ~\\x0d\\xff\\x7f\\x00\\x1f");
}

TYPED_TEST(DataUnitPayload, CopyHasResultZeroAndNewTimestampAndStillEquals)
{
    using Unit = TypeParam;
    auto source = Unit::getSharedInstance(Unit::Confirmation, Bytes{1, 2}, 5, 6);
    // Result and timestamp get values that a plain member-wise copy would carry over, so the
    // checks below can tell the difference.
    source->mResult = Unit::Error;
    // As milliseconds this is about 49.7 days after the epoch, a time a test run does not reach,
    // so a fresh timestamp cannot match it by chance.
    source->mTimestamp = 0xFFFFFFF0u;
    auto copy = Unit::getSharedInstance(source);
    EXPECT_EQ(copy->mType, Unit::Confirmation);
    EXPECT_EQ(copy->mTA, 5);
    EXPECT_EQ(copy->mSA, 6);
    EXPECT_EQ(copy->mResult, 0);
    EXPECT_NE(copy->mTimestamp, 0xFFFFFFF0u);
    // Equality holds although result and timestamp now differ.
    EXPECT_TRUE(copy == source);
    // A copy owns its payload.
    copy->mData[0] = 9;
    EXPECT_EQ(source->mData[0], 1);
}

TYPED_TEST(DataUnitPayload, EqualityComparesPayloadsOnly)
{
    using Unit = TypeParam;
    using Ptr = boost::shared_ptr<Unit>;
    const Ptr null;
    const Ptr a = Unit::getSharedInstance(Unit::Request, Bytes{1, 2}, 1, 2);
    // This factory form takes a result but no payload, so the bytes are set in the next step. b
    // then matches a in payload alone.
    const Ptr b = Unit::getSharedInstance(Unit::Confirmation, Unit::Error, 3, 4);
    b->setData(Bytes{1, 2});
    const Ptr shorter = Unit::getSharedInstance(Unit::Request, Bytes{1}, 1, 2);
    const Ptr other = Unit::getSharedInstance(Unit::Request, Bytes{1, 3}, 1, 2);
    const Ptr empty1 = Unit::getSharedInstance(Unit::Request, 1, 2);
    const Ptr empty2 = Unit::getSharedInstance(Unit::Indication, 9, 9);
    struct Case
    {
        const char* name;
        // References to the pointers declared above, which must outlive the table.
        const Ptr& left;
        const Ptr& right;
        bool equal;
    } cases[] = {
        {"type, addresses and result differ", a, b, true},
        {"shorter payload", a, shorter, false},
        {"different byte", a, other, false},
        {"two empty payloads", empty1, empty2, true},
        {"empty pointers", null, null, true},
        {"empty pointer and unit", null, a, false},
        {"unit and empty pointer", a, null, false},
        {"empty pointer and empty payload", null, empty1, false},
    };
    for (const auto& c : cases)
    {
        // Both operators are checked for each row, so != has to stay the exact opposite of ==. An
        // empty pointer equals another empty pointer, but not a unit with an empty payload.
        EXPECT_EQ(c.left == c.right, c.equal) << c.name;
        EXPECT_EQ(c.left != c.right, !c.equal) << c.name;
    }
}

TYPED_TEST(DataUnitPayload, TimestampCountsFromTheClassEpoch)
{
    using Unit = TypeParam;
    // The two readings enclose the creation, so the test needs no sleep and no fixed tolerance.
    // The bounds include equality because all three readings may fall in the same millisecond.
    const std::uint32_t before = dataunit::millisecondsSince(Unit::mNetEpoch);
    auto unit = Unit::getSharedInstance(Unit::Request, 0, 0);
    const std::uint32_t after = dataunit::millisecondsSince(Unit::mNetEpoch);
    EXPECT_GE(unit->mTimestamp, before);
    EXPECT_LE(unit->mTimestamp, after);
}
