/*
 * Checks the CAN message type on its own, with no adapter and no bus: the shared-pointer factory,
 * the plain constructor, the copying overload, the FD length codes and the text form. Each test
 * builds its own messages and leaves nothing behind, so the tests can run in any order. Two rules
 * run through them: bytes behind the payload read 0xFF, and a length is cut to 64 when a message
 * is made or copied.
 */
#include "kxcan/can/CanMessage.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::string text(const boost::shared_ptr<CanMessage>& message)
{
    std::ostringstream stream;
    stream << message;
    return stream.str();
}

} // namespace

TEST(CanMessage, FactoryForcesExtendedOnlyAbove11Bits)
{
    struct Case
    {
        unsigned int id;
        bool extended;
        bool expected;
    };
    // 0x7FF is the largest 11-bit identifier and 0x800 the first that needs the extended form. The
    // factory only raises the flag: 0x123 passed as extended stays extended although it would fit
    // 11 bits.
    for (const Case& c : {Case{0x7FF, false, false}, Case{0x800, false, true}, Case{0x123, true, true},
             Case{0x1FFFFFFF, false, true}})
    {
        const auto message = CanMessage::getSharedInstance(c.id, 8, c.extended);
        EXPECT_EQ(message->mExtended, c.expected) << std::hex << c.id;
        EXPECT_EQ(message->mId, c.id);
        EXPECT_EQ(message->mLength, 8u);
    }
}

TEST(CanMessage, ConstructorKeepsTheCallersFlag)
{
    // The same input through the factory gives an extended frame, so a test that needs a
    // mismatched identifier and flag has to use the constructor.
    const CanMessage message(0x800, 8, false);
    EXPECT_FALSE(message.mExtended);
}

TEST(CanMessage, FdLengthCodes)
{
    // The index is the code: 0 to 8 stand for themselves, then the steps widen, so code 9 is 12
    // bytes and code 15 is 64.
    const unsigned int lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (unsigned char code = 0; code < 16; ++code)
    {
        // 0xAA is no length code, so a call that returned true without writing its result would
        // fail the comparison.
        unsigned char found = 0xAA;
        ASSERT_TRUE(CanMessage::getFdDlc(lengths[code], found)) << lengths[code];
        EXPECT_EQ(found, code);
        EXPECT_EQ(CanMessage::getFdLength(code), lengths[code]);
    }
    for (unsigned int refused : {9u, 13u, 65u, 63u, 4096u})
    {
        unsigned char untouched = 0xAA;
        EXPECT_FALSE(CanMessage::getFdDlc(refused, untouched)) << refused;
        EXPECT_EQ(untouched, 0xAA);
    }
    // Just the low four bits count: 0x1F is read as 15, giving 64, and 0xF9 as 9, giving 12.
    EXPECT_EQ(CanMessage::getFdLength(0x1F), 64u);
    EXPECT_EQ(CanMessage::getFdLength(0xF9), 12u);
}

TEST(CanMessage, BytesBehindThePayloadRead0xFFInFrameAndCopy)
{
    const auto frame = CanMessage::getSharedInstance(0x18DA10F1, 2, true);
    frame->mData[0] = 0x12;
    frame->mData[1] = 0x00;
    frame->mData[5] = 0x55; // behind the payload: not copied
    const auto copy = CanMessage::getSharedInstance(frame);
    ASSERT_TRUE(copy);
    ASSERT_NE(copy.get(), frame.get());
    EXPECT_EQ(copy->mId, frame->mId);
    EXPECT_EQ(copy->mLength, 2u);
    EXPECT_TRUE(copy->mExtended);
    EXPECT_EQ(copy->mData[0], 0x12);
    EXPECT_EQ(copy->mData[1], 0x00);
    for (unsigned i = 2; i < CanMessage::kMaxLength; ++i)
        EXPECT_EQ(copy->mData[i], 0xFF) << i;
    for (unsigned i = 2; i < CanMessage::kMaxLength; ++i)
    {
        if (i == 5)
            continue;
        EXPECT_EQ(frame->mData[i], 0xFF) << i;
    }
}

TEST(CanMessage, CopyTakesFlagAsItIs)
{
    const auto frame = boost::shared_ptr<CanMessage>(new CanMessage(0x900, 1, false));
    EXPECT_FALSE(CanMessage::getSharedInstance(frame)->mExtended);
    EXPECT_FALSE(CanMessage::getSharedInstance(boost::shared_ptr<CanMessage>()));
}

TEST(CanMessage, LengthAbove64IsClampedSoCopiesStayInTheArray)
{
    CanMessage direct(0x100, 1000, false);
    EXPECT_EQ(direct.mLength, 64u);
    const auto frame = CanMessage::getSharedInstance(0x100, 65, false);
    EXPECT_EQ(frame->mLength, 64u);
    // The field is public, so the clamp at construction does not hold for later writes; the copy
    // has to clamp again.
    frame->mLength = 4000; // a producer writing the field directly
    const auto copy = CanMessage::getSharedInstance(frame);
    EXPECT_EQ(copy->mLength, 64u);
    const std::string printed = text(frame);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The length prints as stored, 4000.
    EXPECT_EQ(printed.rfind("Msg ID: 0x100, len: 4000, data {0xff", 0), 0u);
}

TEST(CanMessage, TextForms)
{
    const auto frame = CanMessage::getSharedInstance(0x7E0, 3, false);
    frame->mData[0] = 0x02;
    frame->mData[1] = 0x10;
    frame->mData[2] = 0x03;
    EXPECT_EQ(text(frame), "Msg ID: 0x7e0, len: 3, data {0x2, 0x10, 0x3}");
    EXPECT_EQ(text(CanMessage::getSharedInstance(0x123, 0, false)), "Msg ID: 0x123, len: 0");
    EXPECT_EQ(text(boost::shared_ptr<CanMessage>()), "NULL Msg");
}

TEST(CanMessage, TextFormLeavesTheStreamInDecimal)
{
    std::ostringstream stream;
    // The bytes print in hex; had the stream stayed that way, the 255 would come out as "ff".
    stream << CanMessage::getSharedInstance(0xAB, 1, false) << " " << 255;
    EXPECT_EQ(stream.str(), "Msg ID: 0xab, len: 1, data {0xff} 255");
}

TEST(CanMessage, TimestampsCountFromTheEpochOfTheBinary)
{
    const auto first = CanMessage::getSharedInstance(1, 0, false);
    const auto second = CanMessage::getSharedInstance(first);
    EXPECT_GE(first->mTimestamp, 0);
    EXPECT_GE(second->mTimestamp, first->mTimestamp);
}
