// Opening the channel, its settings and the plug-in's fixed answers.
#include "EmuSerialFixture.h"

namespace emu_serial_test {
namespace {

// compare() clamps the length to the text, so a text shorter than the prefix gives false and does
// not throw.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(EmuSerialTest, FixedAnswersAndClosedAdapter)
{
    const auto channel = config();
    auto adapter = makeAdapter(channel);
    EXPECT_EQ(adapter->getType(), SerialAdapter::EmuSerial);
    // The name is the whole channel JSON, unchanged, and not just the handle inside it.
    EXPECT_EQ(adapter->getName(), channel);
    EXPECT_TRUE(adapter->setBaudRate(12345));
    EXPECT_TRUE(adapter->setParameters(12345, 7, 2, SerialAdapter::EvenParity));
    EXPECT_EQ(adapter->getState(), 0);
    EXPECT_EQ(adapter->getErrorCode(), 0);
    // A closed adapter still answers the fixed queries, but an unknown parameter name is refused,
    // and so are sending and receiving.
    EXPECT_FALSE(adapter->setParameter("baud", "9600"));
    std::vector<char> data;
    EXPECT_FALSE(adapter->send(bytes("x")));
    EXPECT_FALSE(adapter->getReceived(data, 1, 0));
    EXPECT_FALSE(adapter->getSent(data, 1, 0));
    std::string name;
    EXPECT_FALSE(SerialAdapterFactory::getFirstChannelName(SerialAdapter::EmuSerial, name));
}

// The adapter takes its share of the probe at the first successful open, not at construction. It
// keeps that share through close and a second open, so the count goes 1, 2, 2, 2 and returns to 1
// only when the adapter is destroyed.
TEST_F(EmuSerialTest, ProbeUseCountRisesAtOpenAndFallsAtDestruction)
{
    auto adapter = makeAdapter(config());
    EXPECT_EQ(mHandle.use_count(), 1);
    ASSERT_TRUE(adapter->open());
    EXPECT_EQ(mHandle.use_count(), 2);
    // Opening an adapter that is already open fails and must not take another reference.
    EXPECT_FALSE(adapter->open());
    adapter->close();
    EXPECT_EQ(mHandle.use_count(), 2);
    ASSERT_TRUE(adapter->open());
    EXPECT_EQ(mHandle.use_count(), 2);
    adapter.reset();
    EXPECT_EQ(mHandle.use_count(), 1);
}

TEST_F(EmuSerialTest, UnusableChannelConfigurationFailsTheOpen)
{
    const auto handle = formatEmuAdapterHandle(&mHandle);
    EmuAdapterHandle empty;
    // The cases go from broken JSON, through a wrong shape or type, to handles that are nearly
    // right. substr(2) drops the handle's prefix, so an upper-case 0X, an extra leading zero and a
    // trailing space can each be tried on an otherwise valid handle. Seventeen f digits need 68
    // bits and cannot fit a 64-bit address. The last handle is well formed but points to an empty
    // pointer.
    const std::vector<std::string> configs = {
        "not json",
        "[1, 2]",
        "{}",
        R"({"adapter":5})",
        R"({"adapter":""})",
        R"({"adapter":"0X)" + handle.substr(2) + "\"}",
        R"({"adapter":"0x0)" + handle.substr(2) + "\"}",
        R"({"adapter":")" + handle + " \"}",
        R"({"adapter":"0x)" + std::string(17, 'f') + "\"}",
        R"({"adapter":")" + handle + R"(","buffer":"[1,2]"})",
        R"({"adapter":")" + handle + R"(","buffer":[1,-2]})",
        R"({"adapter":")" + formatEmuAdapterHandle(&empty) + "\"}",
    };
    for (const auto& channel : configs)
    {
        SCOPED_TRACE(channel);
        auto adapter = makeAdapter(channel);
        EXPECT_FALSE(adapter->open());
        const auto error = errorText(*adapter);
        EXPECT_TRUE(startsWith(error, "Unable to parse configuration (")) << error;
        // Together with the next check this demands exactly one full stop before the closing
        // bracket, whatever the inner message ended with.
        EXPECT_EQ(error.substr(error.size() - 2), ".)");
        EXPECT_NE(error.substr(error.size() - 3), "..)");
        // A failed open must leave no reference to the probe behind.
        EXPECT_EQ(mHandle.use_count(), 1);
    }
}

TEST_F(EmuSerialTest, ProtocolValues)
{
    auto adapter = makeAdapter(config());
    EXPECT_TRUE(adapter->setParameter("protocol", "continuous"));
    EXPECT_TRUE(adapter->setParameter("protocol", "stepped"));
    // Values match exactly: another case, an empty text, a number or a trailing space is refused.
    for (const std::string value : {"Continuous", "", "1", "stepped "})
    {
        SCOPED_TRACE(value);
        EXPECT_FALSE(adapter->setParameter("protocol", value));
        EXPECT_EQ(errorText(*adapter), "Unsupported protocol.");
    }
}

TEST_F(EmuSerialTest, BufferValues)
{
    auto adapter = makeAdapter(config());
    // Setting the buffer checks the elements but not how many there are, so [] and [7] pass here
    // and are refused only when the mode goes active. 4294967295 is the largest 32-bit value, and
    // 1.0 counts as a whole number.
    for (const std::string value : {"[1, 2]", "[4294967295, 0]", "[]", "[7]", "[1.0, 2]"})
    {
        SCOPED_TRACE(value);
        EXPECT_TRUE(adapter->setParameter("buffer", value));
    }
    // 4294967296 is one past the 32-bit range. The others are not arrays, or hold a negative,
    // fractional, text or nested element.
    for (const std::string value : {"", "abc", "{}", "5", "[1, -2]", "[1, 2.5]", "[4294967296]", "[\"1\"]", "[[1]]"})
    {
        SCOPED_TRACE(value);
        EXPECT_FALSE(adapter->setParameter("buffer", value));
        const auto error = errorText(*adapter);
        EXPECT_TRUE(startsWith(error, "Unable to set parameter (")) << error;
        EXPECT_EQ(error.substr(error.size() - 2), ".)");
    }
}

TEST_F(EmuSerialTest, ModeChangesNeedAnOpenAdapter)
{
    // The buffer is a usable one, so the refusal of active below can only come from the adapter
    // being closed.
    auto adapter = makeAdapter(config(R"(,"buffer":[4096, 64])"));
    // Passive is what a closed adapter already is.
    EXPECT_TRUE(adapter->setParameter("mode", "passive"));
    EXPECT_FALSE(adapter->setParameter("mode", "active"));
    EXPECT_EQ(errorText(*adapter), "Mode can only be changed when open.");
}

// "mode" "active" needs exactly two numbers, and for the continuous protocol a length of at least 4.
struct ModeCase
{
    // Becomes the suffix of the generated test name, so it has to be unique and alphanumeric.
    const char* name;
    const char* protocol;
    const char* buffer; // nullptr: never set
    // The result expected from setting the mode to active; a refused case must also leave the mode
    // error text.
    bool accepted;
};

class ModeTest : public EmuSerialTest, public testing::WithParamInterface<ModeCase>
{
};

TEST_P(ModeTest, ActiveOnlyWithAUsableMailbox)
{
    const auto& param = GetParam();
    // Covers the mailbox of the accepted continuous case, so that its polls are not counted as
    // violations in TearDown.
    probe().allow(4096, 4);
    auto adapter = makeAdapter(config());
    ASSERT_TRUE(adapter->setParameter("protocol", param.protocol));
    if (param.buffer)
    {
        ASSERT_TRUE(adapter->setParameter("buffer", param.buffer));
    }
    ASSERT_TRUE(adapter->open());
    EXPECT_EQ(adapter->setParameter("mode", "active"), param.accepted);
    if (!param.accepted)
    {
        EXPECT_EQ(errorText(*adapter), "Unable to change mode.");
    }
    // Going passive always succeeds.
    EXPECT_TRUE(adapter->setParameter("mode", "passive"));
}

// ContinuousPastTheEnd has a long enough length, but only six addresses are left from 4294967290
// up to 4294967295, so 64 words would run past the 32-bit space. ContinuousTooShort is one word
// below the minimum of 4.
INSTANTIATE_TEST_SUITE_P(Cases, ModeTest,
                         testing::Values(ModeCase{"NoBuffer", "continuous", nullptr, false},
                                         ModeCase{"OneNumber", "stepped", "[1]", false},
                                         ModeCase{"ThreeNumbers", "stepped", "[1, 2, 3]", false},
                                         ModeCase{"ContinuousTooShort", "continuous", "[4096, 3]", false},
                                         ModeCase{"ContinuousPastTheEnd", "continuous", "[4294967290, 64]", false},
                                         ModeCase{"Continuous", "continuous", "[4096, 4]", true},
                                         ModeCase{"Stepped", "stepped", "[4096, 8192]", true}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// The buffer can be replaced without going passive first: the polls follow it to the new address,
// and stop when the new value cannot be used as a mailbox.
TEST_F(EmuSerialTest, NewBufferWhileActiveMovesThePolls)
{
    auto adapter = openContinuous(64);
    probe().allow(kMailbox + 0x100, 64);
    ASSERT_TRUE(adapter->setParameter("mode", "active"));
    ASSERT_TRUE(adapter->setParameter("buffer", "[" + std::to_string(kMailbox + 0x100) + ", 64]"));
    // The words are the turn (1 for the host), the byte count and one byte. Getting the "n" proves
    // that the new address is polled.
    probe().poke(kMailbox + 0x100, {1, 1, 'n'});
    EXPECT_EQ(receive(*adapter, 1), bytes("n"));
    // A buffer that cannot be polled stops the polls; the queued bytes stay.
    ASSERT_TRUE(adapter->setParameter("buffer", "[1]"));
    // Clearing after the buffer change means that any later entry comes from a poll that should
    // have stopped. poke() adds nothing to the log, so handing over the turn below does not spoil
    // the final check.
    probe().clearLog();
    ASSERT_TRUE(adapter->send(bytes("wait")));
    probe().poke(kMailbox + 0x100, {1, 0});
    std::vector<char> none;
    // The 100 ms wait also gives a poll that is still running time to show up in the log.
    EXPECT_FALSE(adapter->getReceived(none, 1, 100));
    EXPECT_TRUE(probe().log().empty());
}

} // namespace
} // namespace emu_serial_test
