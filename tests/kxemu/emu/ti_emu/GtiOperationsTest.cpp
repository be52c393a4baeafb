// The driver operations of an initialised core, their preferred and fallback entry points, the driver's
// error report and the texts made from its records.
#include "GtiWrapperFixture.h"

#include <functional>

using GtiOperations = GtiWrapperFixture;

// connect picks the entry by its flag and also passes the flag on: true gives GTI_CONNECT2 with 1,
// false gives GTI_CONNECT with 0.
TEST_F(GtiOperations, ConnectPrefersTheSecondEntryOnlyWithTheFlag)
{
    auto wrapper = initialised();
    EXPECT_TRUE(wrapper->connect(true));
    EXPECT_TRUE(wrapper->connect(false));
    const auto newer = tree.calls("GTI_CONNECT2");
    const auto older = tree.calls("GTI_CONNECT");
    // One call each shows that neither connect tried both entries.
    ASSERT_EQ(newer.size(), 1u);
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(newer[0]["value"].GetInt(), 1);
    EXPECT_EQ(older[0]["value"].GetInt(), 0);
}

// The "fallback" variant lacks the preferred entries, so the same wrapper calls must arrive at the
// older ones with the same arguments. connect(true), for example, reaches GTI_CONNECT but still
// with the value 1.
TEST_F(GtiOperations, OlderDriversAreReachedThroughTheFallbackEntries)
{
    useDriver("fallback");
    auto wrapper = initialised();
    // 70000 and 65537 do not fit into 16 bits. If elements were cut on the way they would come
    // back as 4464 and 1, and the comparison below would fail.
    std::uint32_t values[3] = {70000, 43981, 65537};
    ASSERT_TRUE(wrapper->connect(true)) << wrapper->lastError();
    ASSERT_TRUE(wrapper->run(4));
    // A negative number shows that the reset type travels as a signed value.
    ASSERT_TRUE(wrapper->reset(-5));
    ASSERT_TRUE(wrapper->writeMemoryBlk(0x100, values, 3, 2));
    std::uint32_t read[3] = {};
    ASSERT_TRUE(wrapper->readMemoryBlk(0x100, read, 3, 2));
    EXPECT_EQ(std::vector<std::uint32_t>(read, read + 3), std::vector<std::uint32_t>(values, values + 3));

    EXPECT_EQ(tree.calls("GTI_CONNECT").at(0)["value"].GetInt(), 1);
    EXPECT_EQ(tree.calls("GTI_RUN").at(0)["value"].GetInt(), 4);
    EXPECT_EQ(tree.calls("GTI_RESET").at(0)["value"].GetInt(), -5);
    // The list needs a name of its own because `write` refers to an element in it; a temporary
    // list would be gone after the statement.
    const auto writeCalls = tree.calls("GTI_WRITEMEM_WITH_STAT");
    ASSERT_FALSE(writeCalls.empty());
    const auto& write = writeCalls[0];
    // For this entry the flag also covers the two zero arguments that follow the buffer, which
    // GTI_WRITEMEM_BLK does not have.
    EXPECT_TRUE(write["zeros"].GetBool());
    EXPECT_EQ(write["access"].GetInt(), 2);
    EXPECT_EQ(write["count"].GetInt(), 3);
    EXPECT_TRUE(tree.calls("GTI_READMEM_WITH_STAT").at(0)["zeros"].GetBool());
}

TEST_F(GtiOperations, NewerDriversAreReachedThroughThePreferredEntries)
{
    auto wrapper = initialised();
    // The largest 32-bit value shows that elements are not treated as signed or cut.
    std::uint32_t values[2] = {1, 0xFFFFFFFF};
    ASSERT_TRUE(wrapper->run(0));
    ASSERT_TRUE(wrapper->reset(3));
    ASSERT_TRUE(wrapper->writeMemoryBlk(0x8000, values, 2, 0));
    std::uint32_t read[2] = {};
    ASSERT_TRUE(wrapper->readMemoryBlk(0x8000, read, 2, 0));
    EXPECT_EQ(read[1], 0xFFFFFFFFu);

    const auto runCalls = tree.calls("GTI_RUN_EX");
    ASSERT_FALSE(runCalls.empty());
    const auto& run = runCalls[0];
    EXPECT_EQ(run["value"].GetInt(), 0);
    EXPECT_TRUE(run["optionsZero"].GetBool());
    EXPECT_EQ(tree.calls("GTI_RESET_EX").at(0)["value"].GetInt(), 3);
    const auto readCallCalls = tree.calls("GTI_READMEM_BLK");
    ASSERT_FALSE(readCallCalls.empty());
    const auto& readCall = readCallCalls[0];
    EXPECT_EQ(readCall["address"].GetInt(), 0x8000);
    EXPECT_EQ(readCall["count"].GetInt(), 2);
    EXPECT_TRUE(readCall["zeros"].GetBool());
    // Says that a buffer pointer was passed, in contrast to the read of zero elements in the next
    // test.
    EXPECT_TRUE(readCall["buffer"].GetBool());
    // When the preferred entry exists the older one must not be called as well, or the core would
    // be run, reset or written twice.
    for (const char* older : {"GTI_RUN", "GTI_RESET", "GTI_READMEM_WITH_STAT", "GTI_WRITEMEM_WITH_STAT"})
        EXPECT_EQ(tree.count(older), 0u) << older;
}

TEST_F(GtiOperations, AFailedReadLeavesTheCallersValuesAndACountOfZeroPassesNoBuffer)
{
    auto wrapper = initialised();
    tree.control(R"({"fail": {"GTI_READMEM_BLK": {"code": -5, "short": "Bus", "message": "Bus error."}}})");
    std::uint32_t values[2] = {11, 12};
    EXPECT_FALSE(wrapper->readMemoryBlk(0, values, 2, 0));
    EXPECT_EQ(wrapper->lastError(), "Bus error.");
    EXPECT_EQ(wrapper->lastDriverErrorCode(), -5);
    EXPECT_EQ(values[0], 11u);
    EXPECT_EQ(values[1], 12u);

    // The control file is read again at every call, so an empty object removes the failure from
    // here on.
    tree.control("{}");
    // A count of zero is still passed to the driver, as the second logged read shows, but with a
    // null buffer.
    EXPECT_TRUE(wrapper->readMemoryBlk(0, nullptr, 0, 0));
    EXPECT_TRUE(wrapper->writeMemoryBlk(0, nullptr, 0, 0));
    const auto reads = tree.calls("GTI_READMEM_BLK");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_FALSE(reads[1]["buffer"].GetBool());
    EXPECT_EQ(reads[1]["count"].GetInt(), 0);
    EXPECT_EQ(tree.calls("GTI_WRITEMEM_BLK").at(0)["count"].GetInt(), 0);
}

TEST_F(GtiOperations, RegistersPassTheAddressOfAValue)
{
    auto wrapper = initialised();
    ASSERT_TRUE(wrapper->writeRegister(0x10, 0xCAFEF00D));
    std::uint32_t value = 1;
    ASSERT_TRUE(wrapper->readRegister(0x10, value));
    EXPECT_EQ(value, 0xCAFEF00Du);
    // The caller's variable held 1, yet the driver saw 0: the wrapper passes a cleared value of
    // its own and hands the result over only on success.
    EXPECT_TRUE(tree.calls("GTI_READREG").at(0)["valueZero"].GetBool());
    // Read as unsigned, since 0xCAFEF00D is above the largest signed 32-bit number.
    EXPECT_EQ(tree.calls("GTI_WRITEREG").at(0)["value"].GetUint(), 0xCAFEF00Du);

    tree.control(R"({"fail": {"GTI_READREG": {"code": -3, "message": "No such register."}}})");
    value = 77;
    EXPECT_FALSE(wrapper->readRegister(0x999, value));
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(wrapper->lastError(), "No such register.");
}

// Every case configures a failure for one entry and runs the operation that uses it. The message
// and the code must come from that entry's own error report.
TEST_F(GtiOperations, EachFailingOperationReportsTheDriversMessage)
{
    auto wrapper = initialised();
    std::uint32_t values[1] = {1};
    std::string text;
    const std::pair<const char*, std::function<bool()>> cases[] = {
        {"GTI_CONNECT2", [&] { return wrapper->connect(true); }},
        {"GTI_CONNECT", [&] { return wrapper->connect(false); }},
        {"GTI_WRITEMEM_BLK", [&] { return wrapper->writeMemoryBlk(0, values, 1, 0); }},
        {"GTI_WRITEREG", [&] { return wrapper->writeRegister(0, 0); }},
        {"GTI_RUN_EX", [&] { return wrapper->run(0); }},
        {"GTI_STEP", [&] { return wrapper->step(0); }},
        {"GTI_HALT", [&] { return wrapper->halt(0); }},
        {"GTI_RESET_EX", [&] { return wrapper->reset(0); }},
        {"GTI_BLOCK_RESET", [&] { return wrapper->blockReset(2); }},
        {"GTI_SETBP", [&] { return wrapper->setBreakpoint(0x40, true); }},
        {"GTI_CLEARBP", [&] { return wrapper->clearBreakpoint(0x40, true); }},
        {"GTI_STAT_EX2", [&] { return wrapper->getStatusEx(text); }},
    };
    // Each case gets its own code, from -100 for the first down to -111 for the twelfth, so that
    // one left over from the case before cannot pass.
    int code = -100;
    for (const auto& [entry, operation] : cases)
    {
        // For GTI_STEP, the sixth case, this gives {"fail": {"GTI_STEP": {"code": -105, "message":
        // "Refused by GTI_STEP."}}}.
        tree.control(std::string(R"({"fail": {")") + entry + R"(": {"code": )" + std::to_string(code) +
                     R"(, "message": "Refused by )" + entry + R"(."}}})");
        EXPECT_FALSE(operation()) << entry;
        EXPECT_EQ(wrapper->lastError(), std::string("Refused by ") + entry + ".");
        EXPECT_EQ(wrapper->lastDriverErrorCode(), code);
        --code;
    }
    // A failed operation does not cost the instance; only quit and unloading do in these tests.
    EXPECT_TRUE(wrapper->isReady());
    EXPECT_EQ(text, "");
}

// The code and the text of the last failure have different lifetimes: connect sets the code back
// to 0, while the text stays until another failure replaces it.
TEST_F(GtiOperations, ConnectClearsTheLastDriverErrorCode)
{
    auto wrapper = initialised();
    tree.control(R"({"fail": {"GTI_HALT": {"code": -1050, "message": "Halt failed."}}})");
    EXPECT_FALSE(wrapper->halt(0));
    EXPECT_EQ(wrapper->lastDriverErrorCode(), -1050);
    tree.control("{}");
    EXPECT_TRUE(wrapper->connect(false));
    EXPECT_EQ(wrapper->lastDriverErrorCode(), 0);
    // A success leaves the last failure's text.
    EXPECT_EQ(wrapper->lastError(), "Halt failed.");
}

TEST_F(GtiOperations, QuitDropsTheInstanceEvenWhenTheDriverRefuses)
{
    for (const bool refuses : {false, true})
    {
        auto wrapper = initialised();
        if (refuses)
            tree.control(R"({"fail": {"GTI_QUIT": {"code": -11, "message": "Still busy."}}})");
        EXPECT_EQ(wrapper->quit(), !refuses);
        if (refuses)
        {
            EXPECT_EQ(wrapper->lastError(), "Still busy.");
        }
        // Proves that the instance is gone in both rounds, since run is turned down before it
        // reaches GTI_RUN_EX.
        EXPECT_FALSE(wrapper->run(0));
        EXPECT_EQ(wrapper->lastError(), "The emulation driver is not initialized.");
        tree.control("{}");
    }
    // One call for each round. Both wrappers have been destroyed by now, so the count also shows
    // that destroying one after quit does not call GTI_QUIT again.
    EXPECT_EQ(tree.count("GTI_QUIT"), 2u);
    EXPECT_EQ(tree.count("GTI_RUN_EX"), 0u);
}

TEST_F(GtiOperations, TheErrorReportIsReadFromTheSecondValueWithinTheBuffers)
{
    auto wrapper = initialised();
    tree.control(R"({"fail": {"GTI_STEP": {"code": -9, "short": "Step", "message": ""}}})");
    EXPECT_FALSE(wrapper->step(0));
    EXPECT_EQ(wrapper->lastError(), "The emulation driver reported error -9 without a description.");
    const auto reportCalls = tree.calls("GTI_GETERRSTR_EX3");
    ASSERT_FALSE(reportCalls.empty());
    const auto& report = reportCalls[0];
    EXPECT_TRUE(report["valuesZero"].GetBool());
    EXPECT_TRUE(report["textsEmpty"].GetBool());
    EXPECT_EQ(report["shortTextLength"].GetInt(), 64);
    EXPECT_EQ(report["messageLength"].GetInt(), 1024);

    // A driver that fills both buffers leaves no terminating zero: the texts end with the buffers.
    tree.control(R"({"unterminated": true, "fail": {"GTI_STEP": {"code": -9, "short": "S", "message": "0123456789"}}})");
    EXPECT_FALSE(wrapper->step(0));
    ASSERT_EQ(wrapper->lastError().size(), 1024u);
    // The ten digits repeat over 1024 bytes, so position 1018 holds 8 and the last one, 1023,
    // holds 3.
    EXPECT_EQ(wrapper->lastError().substr(1018), "890123");
    int code = 0;
    std::string shortText;
    EXPECT_EQ(wrapper->readGtiError(code, shortText).size(), 1024u);
    EXPECT_EQ(shortText, std::string(64, 'S'));
    EXPECT_EQ(code, -9);
}

TEST_F(GtiOperations, StatusValuesAndTheExtendedStatusText)
{
    auto wrapper = initialised();
    int status = -1;
    ASSERT_TRUE(wrapper->getStatus(status));
    // A core that was never connected answers 2; connecting and running with mode 4 brings it to 9
    // below.
    EXPECT_EQ(status, 2);
    ASSERT_TRUE(wrapper->connect(false));
    ASSERT_TRUE(wrapper->run(4));
    ASSERT_TRUE(wrapper->getStatus(status));
    EXPECT_EQ(status, 9);
    tree.control(R"({"status": 17, "status_ex": [1, 257, 515, 768, 1025, 1284, 42]})");
    // GTI_STAT returns the status itself, so a nonzero answer such as 17 is a value here and not a
    // failure, unlike in the other entries.
    ASSERT_TRUE(wrapper->getStatus(status));
    EXPECT_EQ(status, 17);

    std::string text;
    ASSERT_TRUE(wrapper->getStatusEx(text));
    // The seven values become words in their order in the record. The last, 42, has no word and
    // appears as hexadecimal.
    EXPECT_EQ(text, "exe=run power=unpowered reset=block-enable secure=secure connection=disconnected "
                    "error=power-loss misc=0x2a");
    EXPECT_TRUE(tree.calls("GTI_STAT_EX2").at(0)["recordZero"].GetBool());
}

// Values without a word are written in lower-case hexadecimal without padding, even between known
// ones: 515 has a word, 516 gives 0x204.
TEST(GtiStatTypeNames, WordsAndHexadecimalForTheRest)
{
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "unknown"},         {8, "halted-gblbp"}, {10, "halted-semihosting"}, {11, "0xb"},
        {42, "0x2a"},           {256, "powered"},    {515, "block-enable"},      {516, "0x204"},
        {1284, "power-loss"},   {1537, "non-debug-change"}, {0xFFFFFFFF, "0xffffffff"},
    };
    for (const auto& [value, word] : cases)
        EXPECT_EQ(GtiWrapper::statTypeName(value), word) << value;
}

TEST_F(GtiOperations, ResetDescriptionsListEachTypeWithinItsFields)
{
    auto wrapper = initialised();
    const std::string dashes(40, '-');
    std::string text = "stale";

    // An empty list is a success with a count of 0 and the first dashed line, not a failure.
    tree.control(R"({"reset_types": []})");
    ASSERT_TRUE(wrapper->getResetDescriptions(text));
    EXPECT_EQ(text, "Number of available reset types: 0\n" + dashes + "\n");

    // A name and a description that fill their fields whole end there (a name of 60 and a description
    // of 252 characters have no room for a terminating zero).
    const std::string longName(70, 'N');
    const std::string longDescription(300, 'D');
    // The flags 5, 0 and 15 choose the requirements. 5 is 1 + 4 and gives the first and third of
    // the four texts that 15 gives; 0 gives "None".
    tree.control(R"({"reset_types": [{"name": "System reset", "description": "Resets all.", "flags": 5},)"
                 R"({"name": ")" + longName + R"(", "description": ")" + longDescription + R"(", "flags": 0},)"
                 R"({"name": "Debug", "description": "Debug only.", "flags": 15}]})");
    ASSERT_TRUE(wrapper->getResetDescriptions(text));
    EXPECT_EQ(text, "Number of available reset types: 3\n" + dashes + "\n" +
                        "Reset ID 0:\n  Name: System reset\n  Description: Resets all.\n"
                        "  Requirements: Target halted, Target disconnected\n  Revision: 3\n" + dashes + "\n" +
                        "Reset ID 1:\n  Name: " + std::string(60, 'N') + "\n  Description: " +
                        std::string(252, 'D') + "\n  Requirements: None\n  Revision: 3\n" + dashes + "\n" +
                        "Reset ID 2:\n  Name: Debug\n  Description: Debug only.\n  Requirements: Target halted, "
                        "Target connected, Target disconnected, All targets disconnected\n  Revision: 3\n" +
                        dashes + "\n");
    // Every record must reach the driver cleared except for its revision of 1. The 3 in the text
    // above is what the driver wrote back.
    for (const auto& call : tree.calls("GTI_GET_RESET_INFO"))
    {
        EXPECT_EQ(call["revision"].GetInt(), 1);
        EXPECT_TRUE(call["recordZero"].GetBool());
    }

    tree.control(R"({"fail": {"GTI_GET_RESET_INFO": {"code": -4, "message": "No info."}}})");
    EXPECT_FALSE(wrapper->getResetDescriptions(text));
    // A failure empties the text, so the list from the success before is not left standing.
    EXPECT_EQ(text, "");
}

TEST_F(GtiOperations, HardwareBreakpointsAndTheirSupport)
{
    auto wrapper = initialised();
    EXPECT_TRUE(wrapper->hasHardwareBreakpointSupport());
    ASSERT_TRUE(wrapper->setBreakpoint(0x3F0000, true));
    ASSERT_TRUE(wrapper->clearBreakpoint(0x3F0000, false));
    const auto setCalls = tree.calls("GTI_SETBP");
    ASSERT_FALSE(setCalls.empty());
    const auto& set = setCalls[0];
    EXPECT_EQ(set["address"].GetInt(), 0x3F0000);
    // The flag selects the kind passed to the driver: true gives 255 here, false gives 0 in the
    // clear call below.
    EXPECT_EQ(set["kind"].GetInt(), 255);
    EXPECT_EQ(set["count"].GetInt(), 1);
    EXPECT_EQ(tree.calls("GTI_CLEARBP").at(0)["kind"].GetInt(), 0);

    tree.control(R"({"hbp_types": 0})");
    EXPECT_FALSE(wrapper->hasHardwareBreakpointSupport());
    wrapper->disconnect();
    EXPECT_EQ(tree.count("GTI_DISCONNECT"), 1u);
    ASSERT_TRUE(wrapper->quit());
    EXPECT_FALSE(wrapper->hasHardwareBreakpointSupport());
    wrapper->disconnect();
    // Still one: after quit there is no instance, so the second disconnect must not reach the
    // driver.
    EXPECT_EQ(tree.count("GTI_DISCONNECT"), 1u);
}
