/*
 * Checks three small helpers of the serial plug-ins: which baud rates are accepted, how parameter
 * text becomes an integer, and how channel names are listed one after the other. The first two are
 * checked against tables of good and bad input. The listing keeps state between calls: first
 * rebuilds it through a callback and hands out the first name, next walks on from there. A shared
 * rule is that a failed call leaves the caller's output variable as it was, so the tests fill it
 * with a known value beforehand.
 */
#include "kxserial/serial/plugin/BaudRates.h"
#include "kxserial/serial/plugin/ChannelListing.h"
#include "kxserial/serial/plugin/ParameterText.h"

#include <gtest/gtest.h>

// The refused list mixes the edges (0, 49, the largest unsigned value) with rates that look
// plausible but are not in the set, such as 7200, 28800 and 76800, so a plain range check would
// not pass.
TEST(BaudRates, AcceptsTheClassicRatesAndTheLinuxRatesUpTo921600)
{
    for (unsigned int rate : {50u, 75u, 110u, 134u, 150u, 200u, 300u, 600u, 1200u, 1800u, 2400u, 4800u, 9600u,
                              14400u, 19200u, 38400u, 57600u, 115200u, 230400u, 460800u, 500000u, 576000u, 921600u})
        EXPECT_TRUE(isAcceptedBaudRate(rate)) << rate;
    for (unsigned int rate : {0u, 1u, 49u, 7200u, 12345u, 28800u, 76800u, 1000000u, 4000000u, 0xFFFFFFFFu})
        EXPECT_FALSE(isAcceptedBaudRate(rate)) << rate;
}

TEST(ParameterText, ParsesSignedDecimalIntegersOnly)
{
    struct Case
    {
        const char* text;
        bool ok;
        int value;
    };
    // The limits of a 32-bit int are included: 2147483647 parses and 2147483648 does not. The
    // smallest value is written as -2147483647 - 1 because the literal 2147483648 does not fit an
    // int.
    const Case cases[] = {
        {"0", true, 0},          {"500", true, 500},         {"+500", true, 500},        {"-5", true, -5},
        {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0}, {"", false, 0},            {"+", false, 0},            {"-", false, 0},
        {"+-5", false, 0},        {"++5", false, 0},         {"12a", false, 0},          {"abc", false, 0},
        {" 12", false, 0},        {"12 ", false, 0},         {"0x10", false, 0},         {"1e3", false, 0},
    };
    for (const auto& c : cases)
    {
        // 77 is no result in the table, so finding it afterwards proves that a failed parse wrote
        // nothing.
        int value = 77;
        EXPECT_EQ(parseDecimalInt(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 77) << c.text;
    }
}

TEST(ChannelListing, WalksTheRebuiltListAndRestartsOnFirst)
{
    ChannelListing listing;
    std::vector<std::string> source{"a", "b"};
    // Captures the source by reference, so the later change to {"c"} is seen by the next call of
    // first.
    const auto refill = [&source](std::vector<std::string>& names) {
        names = source;
        return true;
    };
    std::string name = "untouched";
    // Without a first call there is no list to walk.
    EXPECT_FALSE(listing.next(name));
    EXPECT_EQ(name, "untouched");

    ASSERT_TRUE(listing.first(name, refill));
    EXPECT_EQ(name, "a");
    ASSERT_TRUE(listing.next(name));
    EXPECT_EQ(name, "b");
    EXPECT_FALSE(listing.next(name));
    EXPECT_EQ(name, "b");

    source = {"c"};
    ASSERT_TRUE(listing.first(name, refill));
    EXPECT_EQ(name, "c");
    EXPECT_FALSE(listing.next(name));
}

TEST(ChannelListing, FailedOrEmptyListingLeavesTheNameAlone)
{
    ChannelListing listing;
    std::string name = "untouched";
    // Leaves "y" still to be handed out, so a stale list would show in the next calls.
    ASSERT_TRUE(listing.first(name, [](std::vector<std::string>& names) {
        names = {"x", "y"};
        return true;
    }));
    name = "untouched";
    EXPECT_FALSE(listing.first(name, [](std::vector<std::string>& names) {
        names = {"partial"};
        return false;
    }));
    // Neither "partial" nor the older "y" may appear.
    EXPECT_FALSE(listing.next(name)); // nothing of the failed listing is handed out
    EXPECT_FALSE(listing.first(name, [](std::vector<std::string>& names) {
        names.clear();
        return true;
    }));
    // A default-constructed callback is answered with false as well.
    EXPECT_FALSE(listing.first(name, ChannelListing::Refill()));
    EXPECT_EQ(name, "untouched");
}
