/*
 * Checks how requests are laid out and replies classified, and then how one request and its reply
 * are exchanged under a deadline. The exchange tests use an adapter that stores completion
 * handlers instead of calling them, plus a clock that moves when the test changes now. The order
 * is start, completePut, then completeWait as often as the exchange waits again. Results collect
 * in record, while the adapter keeps the requested wait times.
 */
#include "loaders/loader/xbl_protocol/XblExchange.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/asio/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using Words = std::vector<std::uint16_t>;
using namespace std::chrono_literals;

// First words up to 0x40 are skipped, which drops echoes of requests. 0x7F counts as negative once
// it carries both a command and a reason; with two words it is an ordinary reply. Reason 0x11 is
// the exception: it is negative for 0x23 but an ordinary reply for 0x26.
TEST(XblProtocol, ReplyClassification)
{
    const struct
    {
        Words words;
        xbl::ReplyKind kind;
    } cases[] = {
        {{}, xbl::ReplyKind::Skip},
        {{0x3E}, xbl::ReplyKind::Skip},
        {{0x40, 1}, xbl::ReplyKind::Skip},
        {{0x41}, xbl::ReplyKind::Reply},
        {{0x7E}, xbl::ReplyKind::Reply},
        {{0x7F, 0x23}, xbl::ReplyKind::Reply},
        {{0x7F, 0x23, 0x05}, xbl::ReplyKind::Negative},
        {{0x7F, 0x26, 0x05}, xbl::ReplyKind::Negative},
        {{0x7F, 0x23, 0x11}, xbl::ReplyKind::Negative},
        {{0x7F, 0x26, 0x11}, xbl::ReplyKind::Reply},
        {{0x7F, 0x26, 0x11, 0}, xbl::ReplyKind::Reply},
        {{0xFFFF}, xbl::ReplyKind::Reply},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xbl::classifyReply(c.words), c.kind) << testing::PrintToString(c.words);
}

TEST(XblProtocol, RequestLayouts)
{
    // Sector n sets bit n % 16 of mask word n / 16, low word first. Two mask words are the
    // minimum, and more are added just as far as the sector needs: 17 sets bit 1 of the second
    // word, 48 needs a fourth.
    EXPECT_EQ(xbl::eraseRequest(0), (Words{0x21, 0x0001, 0x0000}));
    EXPECT_EQ(xbl::eraseRequest(17), (Words{0x21, 0x0000, 0x0002}));
    EXPECT_EQ(xbl::eraseRequest(32), (Words{0x21, 0x0000, 0x0000, 0x0001}));
    EXPECT_EQ(xbl::eraseRequest(40), (Words{0x21, 0x0000, 0x0000, 0x0100}));
    EXPECT_EQ(xbl::eraseRequest(48), (Words{0x21, 0x0000, 0x0000, 0x0000, 0x0001}));
    EXPECT_EQ(xbl::eraseRequest(63), (Words{0x21, 0x0000, 0x0000, 0x0000, 0x8000}));

    EXPECT_EQ(xbl::securityProbeRequest(3, 0x5), (Words{0x05, 3, 0x0005, 0x0000}));
    // The sector mask follows the OTP word and is cut after its highest word in use, but never
    // below two words. Here bits 0 and 32 need three.
    EXPECT_EQ(xbl::securityProbeRequest(0, 0x0000000100000001ULL), (Words{0x05, 0, 0x0001, 0x0000, 0x0001}));
    EXPECT_EQ(xbl::securityProbeRequest(0, 0x8000000000000000ULL), (Words{0x05, 0, 0, 0, 0, 0x8000}));

    // Data bytes are paired high byte first, so 0x12, 0x34 becomes 0x1234. Without data the
    // request is just the code and the address.
    EXPECT_EQ(xbl::programRequest(0x00123456, {0x12, 0x34, 0xAB, 0xCD}), (Words{0x23, 0x0012, 0x3456, 0x1234, 0xABCD}));
    EXPECT_EQ(xbl::programRequest(1, {}), (Words{0x23, 0, 1}));

    EXPECT_EQ(xbl::parameterJson("raw_msg_bytes_threshold", 39), R"({"param":"raw_msg_bytes_threshold", "value":39})");
    // 4000000000 does not fit a signed 32-bit integer, so this fails if the value is ever
    // formatted as signed.
    EXPECT_EQ(xbl::parameterJson("baudrate", 4000000000u), R"({"param":"baudrate", "value":4000000000})");
    const auto parameter = xbl::parameterMessage("{}");
    EXPECT_EQ(parameter->mType, NetDataUnit::ChangeParameterRequest);
    EXPECT_EQ(parameter->mTA, 15);
    EXPECT_EQ(parameter->mSA, 0);
    const auto request = xbl::request({0x3E}, 5);
    EXPECT_EQ(request->mType, NetDataUnit::Request);
    EXPECT_EQ(request->mTA, 5);
    EXPECT_EQ(request->getData(), (std::vector<unsigned char>{0x00, 0x3E}));
}

TEST(XblProtocol, ZoneTextsAndBlockLength)
{
    using Texts = std::vector<std::string>;
    const struct
    {
        // Bits 0 and 1 name the zones holding sectors, and bit 2 overrides both. Bits 3 and 4 name
        // the zones with a lock, and a text says so when neither is set. Higher bits are ignored:
        // 0xFFF2 reads like 0x0012.
        std::uint16_t flags;
        Texts texts;
    } cases[] = {
        {0x0000, {"PWDLOCKS not set"}},
        {0x0001, {"sectors in Z1", "PWDLOCKS not set"}},
        {0x0002, {"sectors in Z2", "PWDLOCKS not set"}},
        {0x0003, {"sectors in Z1 & Z2", "PWDLOCKS not set"}},
        {0x0005, {"unconfigured sectors", "PWDLOCKS not set"}},
        {0x0007, {"unconfigured sectors", "PWDLOCKS not set"}},
        {0x0008, {"Z1 PWDLOCK"}},
        {0x0010, {"Z2 PWDLOCK"}},
        {0x001B, {"sectors in Z1 & Z2", "Z1 & Z2 PWDLOCK"}},
        {0xFFF2, {"sectors in Z2", "Z2 PWDLOCK"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xbl::securityZoneTexts(c.flags), c.texts) << c.flags;

    // Two is taken off the size and the rest rounded down to a multiple of 16: 33 leaves 31 and
    // gives 16, 34 leaves 32 and gives 32. Sizes 0 and 1 must give 0 instead of wrapping around.
    const std::pair<std::uint16_t, unsigned> lengths[] = {{0, 0},    {1, 0},    {2, 0},     {17, 0},     {18, 16},
                                                          {33, 16},  {34, 32},  {100, 96},  {258, 256},  {0xFFFF, 0xFFF0}};
    for (const auto& [size, words] : lengths)
        EXPECT_EQ(xbl::repacketizedWords(size), words) << size;
}

// A network adapter whose completions the test makes, on a clock the test sets.
class HandNetAdapter : public NetAdapter
{
public:
    // Keeps the handler without calling it, so the exchange stands still until the test calls
    // completePut.
    void asyncPutRequest(const boost::shared_ptr<NetDataUnit>& request, NetHandler handler) override
    {
        puts.push_back(request);
        put = std::move(handler);
    }
    void asyncGetIndication(unsigned int timeoutMs, NetHandler handler) override
    {
        waits.push_back(timeoutMs);
        wait = std::move(handler);
    }
    // Does nothing; a test plays a cancellation by completing with operation_aborted.
    void cancel() override {}
    bool isCanceled() override { return false; }
    void getErrorCounters(int* first, int* second) override { *first = *second = 0; }
    boost::asio::io_context* getIoContext() override { return &io; }
    void setLogHandler(boost::function<void(std::string)>, int, int) override {}

    void completePut(const boost::system::error_code& code)
    {
        auto handler = std::move(put);
        put.clear();
        handler(code, NetDataUnit::getSharedInstance(NetDataUnit::Confirmation, 1, 0));
        // A context that has run out of work is stopped, and poll would then return at once.
        // Restarting it first lets handlers posted by the completion run.
        io.restart();
        io.poll();
    }
    void completeWait(const boost::system::error_code& code, const Words& words)
    {
        // The slot is emptied before the call because the handler may wait again and store a new
        // one in it. Clearing it afterwards would lose that new wait.
        auto handler = std::move(wait);
        wait.clear();
        handler(code, code ? boost::shared_ptr<NetDataUnit>()
                           : NetDataUnit::getSharedInstance16(NetDataUnit::Indication, words, 0, 1));
        io.restart();
        io.poll();
    }

    boost::asio::io_context io;
    std::vector<boost::shared_ptr<NetDataUnit>> puts;
    std::vector<unsigned> waits;
    NetHandler put;
    NetHandler wait;
};

struct ExchangeRecord
{
    // Counts calls of the reply handler, which also delivers errors; code tells the two apart.
    int replies = 0;
    int negatives = 0;
    boost::system::error_code code;
    Words words;
    std::pair<std::uint16_t, std::uint16_t> negative;
};

class XblExchangeTest : public testing::Test
{
public:
    void start(unsigned timeoutMs)
    {
        xbl::ExchangeHandlers handlers;
        handlers.reply = [this](const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit) {
            ++record.replies;
            record.code = code;
            // Completions with an error carry no unit, so words then keeps its former value.
            if (unit)
                record.words = unit->getData16();
        };
        handlers.negative = [this](std::uint16_t command, std::uint16_t reason) {
            ++record.negatives;
            record.negative = {command, reason};
        };
        // Read through this at each call, so advancing now between completions changes the time
        // the exchange sees.
        handlers.now = [this] { return now; };
        xbl::startExchange(net, xbl::request({0x23, 0, 0}, 1), timeoutMs, handlers);
    }

    HandNetAdapter net;
    xbl::Clock::time_point now{};
    ExchangeRecord record;
};

TEST_F(XblExchangeTest, WaitGetsTheTimeLeftToTheDeadline)
{
    const struct
    {
        std::chrono::microseconds putDone;
        unsigned wait;
    } cases[] = {{0us, 1000}, {750000us, 250}, {750400us, 249}, {999600us, 1}, {1000000us, 1}, {5000000us, 1}};
    // The wait is what remains of the 1000 ms, rounded down, but at least 1. After 750.4 ms, 249.6
    // are left and 249 is requested; after 999.6 ms or past the deadline it is 1.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.putDone.count());
        net.waits.clear();
        now = {};
        start(1000);
        now += c.putDone;
        net.completePut({});
        ASSERT_EQ(net.waits.size(), 1u);
        EXPECT_EQ(net.waits[0], c.wait);
        // Ends this row's exchange before the next one starts on the same adapter.
        net.completeWait(boost::asio::error::timed_out, {});
    }
}

TEST_F(XblExchangeTest, EchoesAreSkippedUntilTheSameDeadline)
{
    start(1000);
    now += 100ms;
    net.completePut({});
    now += 300ms;
    net.completeWait({}, {0x23, 0, 0});
    now += 100ms;
    net.completeWait({}, {});
    // Both the echo and the empty unit lead to another wait, measured from the start: 1000 less
    // 100, 400 and 500 ms. A skipped unit does not extend the deadline.
    EXPECT_EQ(net.waits, (std::vector<unsigned>{900, 600, 500}));
    EXPECT_EQ(record.replies, 0);
    net.completeWait({}, {0x63, 0, 0, 0});
    EXPECT_EQ(record.replies, 1);
    EXPECT_EQ(record.words, (Words{0x63, 0, 0, 0}));
    // Skipping repeats the wait, not the request.
    EXPECT_EQ(net.puts.size(), 1u);
}

TEST_F(XblExchangeTest, OutcomesOfPutAndWait)
{
    {
        SCOPED_TRACE("aborted put");
        record = {};
        start(1000);
        net.completePut(boost::asio::error::operation_aborted);
        EXPECT_EQ(record.replies + record.negatives, 0);
        // Relies on this block being the first, since waits is not cleared between the blocks.
        EXPECT_TRUE(net.waits.empty());
    }
    {
        SCOPED_TRACE("failed put");
        record = {};
        start(1000);
        net.completePut(boost::asio::error::broken_pipe);
        // A failed put is passed to the reply handler with its error code, whereas an aborted one
        // calls neither handler.
        EXPECT_EQ(record.replies, 1);
        EXPECT_EQ(record.code, boost::asio::error::broken_pipe);
    }
    {
        SCOPED_TRACE("aborted wait");
        record = {};
        start(1000);
        net.completePut({});
        net.completeWait(boost::asio::error::operation_aborted, {});
        // An abort during the wait is silent as well, unlike the timeout below, which arrives as a
        // reply with a code.
        EXPECT_EQ(record.replies + record.negatives, 0);
    }
    {
        SCOPED_TRACE("timed-out wait");
        record = {};
        start(1000);
        net.completePut({});
        net.completeWait(boost::asio::error::timed_out, {});
        EXPECT_EQ(record.replies, 1);
        EXPECT_EQ(record.code, boost::asio::error::timed_out);
    }
    {
        SCOPED_TRACE("negative reply");
        record = {};
        start(1000);
        net.completePut({});
        net.completeWait({}, {0x7F, 0x23, 0x05});
        // A negative reply goes to its own handler with the command and the reason, and the reply
        // handler is not called in addition.
        EXPECT_EQ(record.replies, 0);
        EXPECT_EQ(record.negatives, 1);
        EXPECT_EQ(record.negative, std::make_pair(std::uint16_t(0x23), std::uint16_t(5)));
    }
}

} // namespace
