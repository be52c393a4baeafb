/*
 * Drives a NoNetAdapter from above, as its loader would, and from below through a scripted packet
 * adapter, to check how requests and their confirmations cross the layer. A test builds the pair
 * with make(), hands units down with put(), which returns a record of what the handler was given,
 * and plays the packet adapter's answer with confirm(). Handlers run only once settle() has let
 * the queued work go, so it stands between a step and the checks that depend on it. The cases
 * cover the one-request-per-pair rule, the size limit, parameter changes, result mapping, logging
 * and bad input.
 */
#include "NoNetFixture.h"

using NoNetRequest = NoNetFixture;

TEST_F(NoNetRequest, OneRequestPerAddressPairAtATime)
{
    make(false);
    auto first = put(request(1, 2, {0xAA}));
    // The address pair alone decides, not the payload: 0xAA and 0xBB both go from 2 to 1, so the
    // second ends with try_again while the first stays under way.
    auto second = put(request(1, 2, {0xBB}));
    settle();
    EXPECT_EQ(first->calls, 0);
    ASSERT_EQ(second->calls, 1);
    EXPECT_EQ(second->code, boost::asio::error::try_again);
    EXPECT_FALSE(second->unit);
    // The refusal must come before the packet adapter is reached, so one request is found below.
    // This is an ASSERT because the checks that follow index into the list.
    ASSERT_EQ(packets->requests().size(), 1u);
    EXPECT_TRUE(logged("[NONET1]:Transmit for this already pending."));

    const auto& sent = packets->requests()[0];
    EXPECT_EQ(sent->mType, PacketDataUnit::Request);
    EXPECT_EQ(sent->mTA, 1);
    EXPECT_EQ(sent->mSA, 2);
    EXPECT_EQ(sent->mData, (Bytes{0xAA}));

    // Once the first one's handler has run, the pair is free again.
    auto third = std::make_shared<Outcome>();
    packets->confirm(success(), packet(PacketDataUnit::Confirmation, 1, 2));
    settle();
    ASSERT_EQ(first->calls, 1);
    EXPECT_FALSE(first->code);
    net->asyncPutRequest(request(1, 2, {0xCC}), recorder(third));
    settle();
    // Two requests have gone down in total, yet one is pending: the confirmed 0xAA has left the
    // pending ones and 0xCC now holds the pair.
    EXPECT_EQ(packets->requests().size(), 2u);
    EXPECT_EQ(third->calls, 0);
    EXPECT_EQ(packets->pendingRequests(), 1u);
}

TEST_F(NoNetRequest, NextRequestForThePairMaySendFromTheHandler)
{
    make(true);
    auto next = std::make_shared<Outcome>();
    auto first = std::make_shared<Outcome>();
    // The handler asks for the same pair again, so the layer has to release the pair before it
    // calls the handler. Released afterwards, the nested request would end with try_again: next
    // would count one call and the packet adapter would have seen one request instead of two.
    net->asyncPutRequest(request(5, 6),
                         [&, first](const boost::system::error_code& code, boost::shared_ptr<NetDataUnit> unit)
                         {
                             ++first->calls;
                             first->code = code;
                             first->unit = unit;
                             net->asyncPutRequest(request(5, 6, {9}), recorder(next));
                         });
    settle();
    packets->confirm(success(), packet(PacketDataUnit::Confirmation, 5, 6));
    settle();
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(next->calls, 0) << "the chained request is under way, not refused";
    ASSERT_EQ(packets->requests().size(), 2u);
    EXPECT_EQ(packets->requests()[1]->mData, (Bytes{9}));
}

TEST_F(NoNetRequest, DifferentPairsGoOutSideBySide)
{
    make(true);
    auto toOne = put(request(1, 2));
    auto toThree = put(request(3, 2));
    // The first two requests differ only in TA, the first and the last only in SA, so both
    // addresses have to be part of the key.
    auto fromFour = put(request(1, 4));
    settle();
    EXPECT_EQ(packets->pendingRequests(), 3u);
    EXPECT_EQ(toOne->calls + toThree->calls + fromFour->calls, 0);
    // The session number packs the pair as SA * 256 + TA: 2 * 256 + 1 = 513 for the first request
    // and 4 * 256 + 1 = 1025 for the last.
    EXPECT_TRUE(logged("[NONET1]:New transmit session created: 513."));
    EXPECT_TRUE(logged("[NONET1]:New transmit session created: 1025."));

    // Confirmations may come back in any order; each reaches its own request.
    packets->confirm(success(), packet(PacketDataUnit::Confirmation, 3, 2), 1);
    settle();
    // The index 1 given to confirm() picks the second request handed down, the one for TA 3; the
    // older one for TA 1 must go on waiting.
    EXPECT_EQ(toThree->calls, 1);
    ASSERT_TRUE(toThree->unit);
    EXPECT_EQ(toThree->unit->mTA, 3);
    EXPECT_EQ(toOne->calls, 0);
}

TEST_F(NoNetRequest, PayloadSizeLimit)
{
    struct Case
    {
        std::size_t size;
        bool sent;
    };
    // The limit is inclusive: with 16 allowed, 16 bytes go out and 17 are refused with
    // message_size. An empty payload is a valid request and is sent as well.
    for (const Case c : {Case{16, true}, Case{17, false}, Case{0, true}})
    {
        make(false, 16);
        // The collected lines outlive a loop turn, so they are dropped here; otherwise a line from
        // one case could answer for another.
        logLines.clear();
        auto outcome = put(request(1, 2, Bytes(c.size, 0x55)));
        settle();
        EXPECT_EQ(packets->requests().size(), c.sent ? 1u : 0u) << c.size;
        if (c.sent)
        {
            // A request that was sent has no confirmation yet, so its handler must still be
            // waiting. Only the refusal completes without the packet adapter.
            EXPECT_EQ(outcome->calls, 0) << c.size;
            EXPECT_EQ(packets->requests()[0]->mData.size(), c.size);
        }
        else
        {
            ASSERT_EQ(outcome->calls, 1) << c.size;
            EXPECT_EQ(outcome->code, boost::asio::error::message_size);
            EXPECT_FALSE(outcome->unit);
            EXPECT_TRUE(logged("[NONET1]:Excessive packet size."));
        }
    }
}

TEST_F(NoNetRequest, ParameterChangeForTheLayerItself)
{
    make(true);
    // The layer answers this message itself: the handler gets no error code but a confirmation
    // whose result is Error, with TA 14 and SA 33 kept as they were, and nothing goes down to the
    // packet adapter.
    auto outcome = put(NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest,
                                                      std::string(R"({"param":"baudrate","value":9600})"), 14, 33));
    EXPECT_EQ(outcome->calls, 0) << "never called inside the operation";
    settle();
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->code);
    ASSERT_TRUE(outcome->unit);
    EXPECT_EQ(outcome->unit->mType, NetDataUnit::ChangeParameterConfirmation);
    EXPECT_EQ(outcome->unit->mResult, NetDataUnit::Error);
    EXPECT_EQ(outcome->unit->mTA, 14);
    EXPECT_EQ(outcome->unit->mSA, 33);
    EXPECT_TRUE(packets->requests().empty());
}

TEST_F(NoNetRequest, ParameterChangePassedDown)
{
    struct Case
    {
        const char* name;
        boost::system::error_code code;
        PacketDataUnit::PacketDataUnitResult packetResult;
        // Not looked at in the aborted row, because a failure code arrives without a unit.
        NetDataUnit::NetDataUnitResult expectedResult;
    } cases[] = {
        {"accepted", success(), PacketDataUnit::Ok, NetDataUnit::Ok},
        {"refused", success(), PacketDataUnit::Error, NetDataUnit::Error},
        {"other non-zero result", success(), PacketDataUnit::PacketDataUnitResult(7), NetDataUnit::Error},
        {"aborted", boost::asio::error::operation_aborted, PacketDataUnit::Ok, NetDataUnit::Ok},
    };
    // The packet result is narrowed to two values on the way up: Ok stays Ok, and any other value
    // tried, such as 7, becomes Error.
    for (const auto& c : cases)
    {
        make(false);
        logLines.clear();
        const std::string json = R"({"param":"baudrate","value":115200})";
        // Parameter changes are not held to the pair rule or the size limit.
        auto outcome = put(NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, json, 1, 2));
        auto again = put(NetDataUnit::getSharedInstance(NetDataUnit::ChangeParameterRequest, json, 1, 2));
        settle();
        ASSERT_EQ(packets->requests().size(), 2u) << c.name;
        const auto& sent = packets->requests()[0];
        EXPECT_EQ(sent->mType, PacketDataUnit::ChangeParameterRequest);
        EXPECT_EQ(sent->getDataAsString(), json);
        EXPECT_EQ(sent->mTA, 1);
        EXPECT_EQ(sent->mSA, 2);

        // A failure code comes with a null unit, as the packet adapter would report it; only a
        // successful answer carries one.
        auto answer = c.code ? boost::shared_ptr<PacketDataUnit>()
                             : PacketDataUnit::getSharedInstance(PacketDataUnit::ChangeParameterConfirmation,
                                                                 c.packetResult, 1, 2);
        if (answer)
        {
            // The text is there to be dropped: the check for empty data at the end of the loop
            // would pass trivially without it.
            answer->setData(std::string("ignored"));
        }
        // Without an index the older of the two equal requests is answered. The other has the same
        // addresses and content, so its untouched call count shows that an answer ends one request
        // and not all that look alike.
        packets->confirm(c.code, answer);
        settle();
        ASSERT_EQ(outcome->calls, 1) << c.name;
        EXPECT_EQ(outcome->code, c.code) << c.name;
        EXPECT_EQ(again->calls, 0) << c.name;
        if (c.code)
        {
            EXPECT_FALSE(outcome->unit) << c.name;
            EXPECT_TRUE(logged("[NONET1]:Operation aborted.")) << c.name;
            continue;
        }
        ASSERT_TRUE(outcome->unit) << c.name;
        EXPECT_EQ(outcome->unit->mType, NetDataUnit::ChangeParameterConfirmation);
        EXPECT_EQ(outcome->unit->mResult, c.expectedResult) << c.name;
        EXPECT_EQ(outcome->unit->mTA, 1);
        EXPECT_EQ(outcome->unit->mSA, 2);
        EXPECT_TRUE(outcome->unit->mData.empty());
    }
}

TEST_F(NoNetRequest, ConfirmationCarriesTheOutcomeNotThePayload)
{
    struct Case
    {
        const char* name;
        boost::system::error_code code;
        PacketDataUnit::PacketDataUnitResult packetResult;
        // Tells whether the handler should get a unit: a failure code travels alone, while a
        // non-zero packet result travels inside a unit with success as the code.
        bool hasUnit;
        NetDataUnit::NetDataUnitResult expectedResult;
    } cases[] = {
        {"result 0", success(), PacketDataUnit::Ok, true, NetDataUnit::Ok},
        {"result 3", success(), PacketDataUnit::PacketDataUnitResult(3), true, NetDataUnit::Error},
        {"failure code", boost::asio::error::timed_out, PacketDataUnit::Ok, false, NetDataUnit::Ok},
    };
    for (const auto& c : cases)
    {
        make(true);
        // Whatever the loader's unit type, the packet adapter gets a request.
        auto outcome = put(NetDataUnit::getSharedInstance(NetDataUnit::Indication, Bytes{1}, 7, 8));
        settle();
        ASSERT_EQ(packets->requests().size(), 1u);
        EXPECT_EQ(packets->requests()[0]->mType, PacketDataUnit::Request);
        auto confirmation = PacketDataUnit::getSharedInstance(PacketDataUnit::Confirmation, c.packetResult, 7, 8);
        // Two payload bytes are put in so that the empty data expected above the layer proves they
        // were left behind.
        confirmation->setData(Bytes{0xDE, 0xAD});
        packets->confirm(c.code, c.code ? boost::shared_ptr<PacketDataUnit>() : confirmation);
        settle();
        ASSERT_EQ(outcome->calls, 1) << c.name;
        EXPECT_EQ(outcome->code, c.code) << c.name;
        ASSERT_EQ(bool(outcome->unit), c.hasUnit) << c.name;
        if (c.hasUnit)
        {
            EXPECT_EQ(outcome->unit->mType, NetDataUnit::Confirmation);
            EXPECT_EQ(outcome->unit->mResult, c.expectedResult) << c.name;
            EXPECT_EQ(outcome->unit->mTA, 7);
            EXPECT_EQ(outcome->unit->mSA, 8);
            EXPECT_TRUE(outcome->unit->mData.empty()) << c.name;
        }
    }
}

TEST_F(NoNetRequest, PassThroughQueries)
{
    make(true);
    packets->setReceiveErrors(3);
    // Both start at -1, a value no counter has, so the 0 and the 3 must have been written by the
    // call. The 3 is the packet adapter's receive error count, passed through in second place.
    int first = -1;
    int second = -1;
    net->getErrorCounters(&first, &second);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 3);
    EXPECT_EQ(net->getIoContext(), &io);
    EXPECT_FALSE(net->isCanceled());
    // A layer without a packet adapter cannot be built; the constructor throws instead of leaving
    // a null pointer for later calls.
    EXPECT_THROW(NoNetAdapter(boost::shared_ptr<PacketAdapter>()), std::invalid_argument);
}

TEST_F(NoNetRequest, LogLinesByLevel)
{
    // Levels do not simply add lines. At level 1 a confirmation is logged as a short text; at
    // level 2 the detailed line with the unit takes its place, so the short one is expected to be
    // absent.
    struct Case
    {
        int level;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {1,
         {"[NONET1]:Pushed request into transmit buffer.", "[NONET1]:Transmission requested.",
          "[NONET1]:Transmission confirmed."},
         {"[NONET2]:Request (OK) (TA=1, SA=2): 0x1;0x2;0x3"}},
        {2,
         {"[NONET2]:Request (OK) (TA=1, SA=2): 0x1;0x2;0x3",
          "[NONET2]:[Scripted(scripted-port)] Packet confirmation: Confirmation (OK) (TA=1, SA=2)"},
         {"[NONET1]:Transmission confirmed."}},
    };
    for (const auto& c : cases)
    {
        // The two levels are separate: c.level is the layer's own, and the 4 must turn up
        // unchanged in the packet adapter.
        make(true, 2048, c.level, 4);
        logLines.clear();
        put(request(1, 2));
        settle();
        packets->confirm(success(), packet(PacketDataUnit::Confirmation, 1, 2));
        settle();
        for (const auto& line : c.present)
        {
            EXPECT_TRUE(logged(line)) << line;
        }
        for (const auto& line : c.absent)
        {
            EXPECT_FALSE(logged(line)) << line;
        }
        EXPECT_EQ(packets->logLevel(), 4) << "the packet level goes to the packet adapter";
        EXPECT_TRUE(packets->hasLogHandler());
    }

    // With both levels at 0, a request, a wait, a confirmation, an indication and a cancel must
    // pass without a single line.
    make(true, 2048, 0, 0);
    logLines.clear();
    put(request(1, 2));
    wait(0);
    settle();
    packets->confirm(success(), packet(PacketDataUnit::Confirmation, 1, 2));
    packets->indicate(success(), packet(PacketDataUnit::Indication, 2, 1, {1}));
    settle();
    net->cancel();
    settle();
    EXPECT_TRUE(logLines.empty());
}

TEST_F(NoNetRequest, BadInputEndsWithAClearCode)
{
    make(true);
    // A null request is reported through the handler like other failures, and nothing is handed
    // down for it.
    auto noRequest = put(boost::shared_ptr<NetDataUnit>());
    settle();
    ASSERT_EQ(noRequest->calls, 1);
    EXPECT_EQ(noRequest->code, boost::asio::error::invalid_argument);
    EXPECT_TRUE(packets->requests().empty());

    // A packet adapter that reports success without a unit has sent a damaged answer.
    auto outcome = put(request(1, 2));
    settle();
    packets->confirm(success(), boost::shared_ptr<PacketDataUnit>());
    settle();
    ASSERT_EQ(outcome->calls, 1);
    // The code is fault although the packet adapter said success, so a loader can rely on a unit
    // being there whenever the code is clear.
    EXPECT_EQ(outcome->code, boost::asio::error::fault);
    EXPECT_FALSE(outcome->unit);
}
