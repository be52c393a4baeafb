/*
 * Tests how the loader writes RAM through an emulator probe: a block into the program buffer and a
 * chunk of the image into the HSM buffer. BufferPeer configures a loader, gives it a fake probe
 * and starts it with the test's own step in place of the ping. The step calls writeBlock or
 * writeChunk through Access; the loader asks the peer to go passive, writes, asks for active mode
 * again and then calls the continuation, which must finish the run. On a failure the continuation
 * is skipped and the loader ends the run itself with one report.
 */
#include "XblEmuC29TestSupport.h"

#include "image/ImageFileTestUtil.h"
#include "support/FakeProbe.h"

#include <gmock/gmock.h>

namespace emuc29_buffer_test {

using namespace emuc29test;
using emu_test::FakeProbe;
using testing::ElementsAre;

constexpr std::uint32_t kProgramBuffer = 0x20001000;
// Must stay equal to hsm_rt_buf_addr in the BufferPeer settings, where the same address is written
// in decimal as 536903680.
constexpr std::uint32_t kHsmBuffer = 0x20008000;

// A peer whose loader holds a probe with the two RAM buffers.
struct BufferPeer
{
    // The members text is added to the fixed settings after a comma, so it must be bare JSON
    // members without braces. With withEmulator false the loader never receives the probe's
    // handle, which is the missing-emulator case.
    explicit BufferPeer(const std::string& members = "", bool withEmulator = true)
    {
        probe->allow(kProgramBuffer, 64);
        probe->allow(kHsmBuffer, 64);
        c29test::configure(*peer.loader, Regions::None,
                           R"("emubuf":[536870912,256],"hsm_rt_buf_addr":536903680)" +
                               (members.empty() ? "" : "," + members));
        if (withEmulator)
        {
            EXPECT_TRUE(peer.loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&handle)));
        }
        Access::setProgramBuffer(*peer.loader, kProgramBuffer);
    }

    // Starts the run; after the set-up `step` runs instead of the ping.
    void start(std::function<void(XblEmuC29Loader&)> step)
    {
        // The network adapter is moved out of the peer, so a BufferPeer can be started once.
        std::unique_ptr<NetAdapter> adapter = std::move(peer.net);
        XblEmuC29Loader& loader = *peer.loader;
        loader.setAdapter(adapter);
        // The step is copied into the callback, while loader is captured by reference; that
        // reference names the peer's loader and not a local of this method, so it stays valid
        // after start returns.
        Access::startWith(
            loader,
            [this](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
                peer.reports.push_back({int(state), progress, event->type, event->data});
            },
            [&loader, step] { step(loader); });
        peer.run();
    }

    // Copies the write entries out of the probe's log, in their order, so that other kinds of
    // access do not disturb the counts.
    std::vector<FakeProbe::Access> writes()
    {
        std::vector<FakeProbe::Access> out;
        for (const auto& access : probe->log())
            if (access.kind == FakeProbe::Kind::Write)
                out.push_back(access);
        return out;
    }

    Peer peer;
    FakeProbe* probe = new FakeProbe;
    // Has to be declared after probe: members are initialised in declaration order, and the handle
    // takes that pointer.
    EmuAdapterHandle handle{probe};
};

// Gets the expected CRC from Python's crc_hqx with start value 0xFFFF, independent of the loader's
// own calculation. Each unit must fit a byte, since Python's bytes() rejects values above 255. The
// comma after the last number is legal in a Python list.
std::uint16_t pythonCrc(const std::vector<std::uint16_t>& units)
{
    std::string list;
    for (const auto unit : units)
        list += std::to_string(unit) + ",";
    const std::string out = imagetest::run("python3 -c 'import binascii; print(binascii.crc_hqx(bytes([" + list +
                                           "]), 0xFFFF))'");
    return static_cast<std::uint16_t>(std::stoul(out));
}

TEST(XblEmuC29LoaderBuffer, BlockGoesPassiveWritesOnceAndComesBackActive)
{
    BufferPeer buffers;
    std::vector<std::uint16_t> result;
    buffers.start([&](XblEmuC29Loader& loader) {
        Access::writeBlock(loader, {1, 2, 3}, [&](std::uint16_t units, std::uint16_t crc) {
            result = {units, crc};
            Access::finish(loader);
        });
    });
    // The first three texts belong to the set-up. The write adds the last two, passive before it
    // and active after it, which is why the scripts below act on request indices 3 and 4.
    EXPECT_THAT(parameterTexts(buffers.peer),
                ElementsAre(kBufferText, kActiveText, kSteppedText, kPassiveText, kActiveText));
    const auto writes = buffers.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, kProgramBuffer);
    EXPECT_EQ(writes[0].words, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(result, (std::vector<std::uint16_t>{3, pythonCrc({1, 2, 3})}));
    EXPECT_THAT(buffers.peer.reports, ElementsAre(expected(0, 0, LoaderEvent::makeNoEvent())));
}

TEST(XblEmuC29LoaderBuffer, KeyBlockIsPaddedToTheAlignmentAndTheCrcCoversThePadding)
{
    BufferPeer buffers(R"("mode":"kp","hsm_rt_buf_align":4)");
    std::vector<std::uint16_t> result;
    buffers.start([&](XblEmuC29Loader& loader) {
        Access::writeBlock(loader, {0x10, 0x20, 0x30, 0x40, 0x50}, [&](std::uint16_t units, std::uint16_t crc) {
            result = {units, crc};
            Access::finish(loader);
        });
    });
    // Five units with an alignment of 4 are filled up to eight with 0xFF. The unit count and the
    // CRC given to the continuation both describe these eight, not the five passed in.
    const std::vector<std::uint16_t> written{0x10, 0x20, 0x30, 0x40, 0x50, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(buffers.writes().size(), 1u);
    EXPECT_EQ(buffers.writes()[0].words, written);
    EXPECT_EQ(buffers.probe->peek(kProgramBuffer, 8), written);
    EXPECT_EQ(result, (std::vector<std::uint16_t>{8, pythonCrc(written)}));
}

TEST(XblEmuC29LoaderBuffer, ChunkGoesToTheHsmBufferUnpadded)
{
    c29test::Images images;
    // The ranges exclude their end, so the image holds five bytes at 0x1000 and three at 0x2000.
    // They match the address and size pairs 4096,5 and 8192,3 in the settings below.
    auto image = images.make("-generate 0x1000 0x1005 -constant 0xC1 -generate 0x2000 0x2003 -constant 0xD1");
    BufferPeer buffers(R"("mode":"cp","certified_blocks":{"HSM":[4096,5,8192,3]})");
    ASSERT_TRUE(buffers.peer.loader->setProgData(image)) << buffers.peer.loader->getMessage();
    bool done = false;
    buffers.start([&](XblEmuC29Loader& loader) {
        // Chunks count from 0, so chunk 1 is the second pair, the three 0xD1 bytes.
        Access::writeChunk(loader, 1, [&] {
            done = true;
            Access::finish(loader);
        });
    });
    EXPECT_TRUE(done);
    ASSERT_EQ(buffers.writes().size(), 1u);
    EXPECT_EQ(buffers.writes()[0].address, kHsmBuffer);
    EXPECT_EQ(buffers.writes()[0].words, (std::vector<std::uint16_t>{0xD1, 0xD1, 0xD1}));
}

TEST(XblEmuC29LoaderBuffer, FailuresGiveTheirTextAndState)
{
    enum class Fault
    {
        PassiveRefused,
        ActiveRefused,
        WriteFails,
        NoEmulator,
        HugeAlignment,
    };
    // The same fault is reported differently by the two paths: a failed block write is a link
    // error, a failed chunk write an ordinary error with its own text. The huge alignment appears
    // for blocks only, because chunks are not padded.
    const struct
    {
        Fault fault;
        bool chunk;
        boost::shared_ptr<LoaderEvent> event;
    } cases[] = {
        {Fault::PassiveRefused, false, LoaderEvent::makeErrorOccurred("Unable to go passive.")},
        {Fault::PassiveRefused, true, LoaderEvent::makeErrorOccurred("Unable to go passive for chunk loading.")},
        {Fault::ActiveRefused, false, LoaderEvent::makeErrorOccurred("Unable to return to active mode.")},
        {Fault::ActiveRefused, true, LoaderEvent::makeErrorOccurred("Unable to return to active mode.")},
        {Fault::WriteFails, false, LoaderEvent::makeLinkError("Unable to write memory.")},
        {Fault::WriteFails, true, LoaderEvent::makeErrorOccurred("Unable to write chunk to memory.")},
        {Fault::NoEmulator, false, LoaderEvent::makeLinkError("Unable to write memory.")},
        {Fault::NoEmulator, true, LoaderEvent::makeErrorOccurred("Unable to write chunk to memory.")},
        {Fault::HugeAlignment, false, LoaderEvent::makeLinkError("Unable to write memory.")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(int(c.fault)) + (c.chunk ? " chunk" : " block"));
        c29test::Images images;
        // An alignment of 2147483648 would stretch the five units to 2^31, and the loader must
        // fail before it writes anything.
        const std::string members =
            c.fault == Fault::HugeAlignment ? R"("mode":"kp","hsm_rt_buf_align":2147483648)"
                                            : R"("mode":"cp","certified_blocks":{"HSM":[4096,5,8192,3]})";
        BufferPeer buffers(members, c.fault != Fault::NoEmulator);
        if (c.chunk)
        {
            auto image = images.make("-generate 0x1000 0x1005 -constant 1 -generate 0x2000 0x2003 -constant 2");
            ASSERT_TRUE(buffers.peer.loader->setProgData(image)) << buffers.peer.loader->getMessage();
        }
        buffers.probe->failWrites(c.fault == Fault::WriteFails);
        buffers.peer.script = [&c](const Sent& unit, std::size_t index) -> std::optional<Answer> {
            // Index 3 is the request to go passive and index 4 the return to active mode, after
            // three set-up requests.
            if ((c.fault == Fault::PassiveRefused && index == 3) || (c.fault == Fault::ActiveRefused && index == 4))
                return Answer::refusal();
            (void)unit;
            return std::nullopt;
        };
        bool continued = false;
        buffers.start([&](XblEmuC29Loader& loader) {
            if (c.chunk)
                Access::writeChunk(loader, 0, [&] { continued = true; });
            else
                Access::writeBlock(loader, {1, 2, 3, 4, 5}, [&](std::uint16_t, std::uint16_t) { continued = true; });
        });
        EXPECT_FALSE(continued);
        EXPECT_THAT(buffers.peer.reports, ElementsAre(expected(3, 0, c.event)));
        // A refused return to active mode is not in this list, because by then the data has
        // already been written.
        if (c.fault == Fault::NoEmulator || c.fault == Fault::HugeAlignment || c.fault == Fault::PassiveRefused)
        {
            EXPECT_TRUE(buffers.writes().empty());
        }
    }
}

TEST(XblEmuC29LoaderBuffer, CancelWhileGoingPassiveEndsAsCanceled)
{
    BufferPeer buffers;
    buffers.peer.script = [](const Sent&, std::size_t index) -> std::optional<Answer> {
        // The answer to the passive request is held back, so the loader is still waiting for it
        // when cancel arrives.
        return index == 3 ? std::optional<Answer>(Answer::held()) : std::nullopt;
    };
    std::unique_ptr<NetAdapter> adapter = std::move(buffers.peer.net);
    XblEmuC29Loader& loader = *buffers.peer.loader;
    loader.setAdapter(adapter);
    Access::startWith(
        loader,
        [&](Loader::LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event) {
            buffers.peer.reports.push_back({int(state), progress, event->type, event->data});
        },
        [&loader] { Access::writeBlock(loader, {1}, [](std::uint16_t, std::uint16_t) {}); });
    // The run is set up by hand so that the test can pause here, with one request pending, instead
    // of running to the end as start does.
    buffers.peer.settle();
    ASSERT_EQ(buffers.peer.packets->pendingRequests(), 1u);
    loader.cancel();
    buffers.peer.runDry();
    // State 2 marks the canceled run. The probe saw no write, since passive mode was never
    // confirmed.
    EXPECT_THAT(buffers.peer.reports, ElementsAre(expected(2, 0, LoaderEvent::makeNoEvent())));
    EXPECT_TRUE(buffers.writes().empty());
}

} // namespace emuc29_buffer_test
