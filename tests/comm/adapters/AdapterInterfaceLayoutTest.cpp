// Plug-ins are compiled apart from the host, so the place of each virtual operation in the table is part of
// the boundary. Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the operation's
// byte offset in the virtual table; that gives the slot without calling anything.
#include "comm/adapters/CanAdapter.h"
#include "comm/adapters/SerialAdapter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

template <typename MemberFunction>
std::ptrdiff_t slotOf(MemberFunction function)
{
    static_assert(sizeof(MemberFunction) == 2 * sizeof(std::ptrdiff_t), "Itanium member function pointer");
    std::ptrdiff_t words[2];
    std::memcpy(words, &function, sizeof(words));
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual operation";
    return (words[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

} // namespace

TEST(AdapterInterfaceLayout, SerialAdapterSlots)
{
    EXPECT_EQ(slotOf(&SerialAdapter::getReceived), 0);
    EXPECT_EQ(slotOf(&SerialAdapter::send), 1);
    EXPECT_EQ(slotOf(&SerialAdapter::getSent), 2);
    EXPECT_EQ(slotOf(&SerialAdapter::numReceivedCharsAvailable), 3);
    EXPECT_EQ(slotOf(&SerialAdapter::getErrorCode), 4);
    EXPECT_EQ(slotOf(&SerialAdapter::getErrorDescription), 5);
    // 6 and 7: the destructors
    EXPECT_EQ(slotOf(&SerialAdapter::getName), 8);
    EXPECT_EQ(slotOf(&SerialAdapter::getType), 9);
    EXPECT_EQ(slotOf(&SerialAdapter::setParameter), 10);
    EXPECT_EQ(slotOf(&SerialAdapter::setBaudRate), 11);
    EXPECT_EQ(slotOf(&SerialAdapter::setParameters), 12);
    EXPECT_EQ(slotOf(&SerialAdapter::open), 13);
    EXPECT_EQ(slotOf(&SerialAdapter::close), 14);
    EXPECT_EQ(slotOf(&SerialAdapter::getState), 15);
    EXPECT_EQ(slotOf(&SerialAdapter::destroy), 16);
    EXPECT_EQ(slotOf(&SerialAdapter::cancelOpen), 17);
}

TEST(AdapterInterfaceLayout, CanAdapterSlots)
{
    EXPECT_EQ(slotOf(&CanAdapter::sendMessage), 0);
    EXPECT_EQ(slotOf(&CanAdapter::numReceivedMessagesAvailable), 1);
    EXPECT_EQ(slotOf(&CanAdapter::getReceivedMessage), 2);
    EXPECT_EQ(slotOf(&CanAdapter::numSentMessagesAvailable), 3);
    EXPECT_EQ(slotOf(&CanAdapter::getSentMessage), 4);
    EXPECT_EQ(slotOf(&CanAdapter::getErrorCode), 5);
    EXPECT_EQ(slotOf(&CanAdapter::getErrorDescription), 6);
    EXPECT_EQ(slotOf(&CanAdapter::getErrorCounters), 7);
    // 8 and 9: the destructors
    EXPECT_EQ(slotOf(&CanAdapter::getName), 10);
    EXPECT_EQ(slotOf(&CanAdapter::setParameter), 11);
    EXPECT_EQ(slotOf(&CanAdapter::setBaudRate), 12);
    EXPECT_EQ(slotOf(&CanAdapter::getNumberOfFilters), 13);
    EXPECT_EQ(slotOf(&CanAdapter::setAcceptanceFilter), 14);
    EXPECT_EQ(slotOf(&CanAdapter::open), 15);
    EXPECT_EQ(slotOf(&CanAdapter::goBusOn), 16);
    EXPECT_EQ(slotOf(&CanAdapter::goBusOff), 17);
    EXPECT_EQ(slotOf(&CanAdapter::close), 18);
    EXPECT_EQ(slotOf(&CanAdapter::getState), 19);
    EXPECT_EQ(slotOf(&CanAdapter::destroy), 20);
}
