// Each boot-ROM loader plug-in over a real pty, through the native serial plug-in and the serial bridge,
// against a small ROM responder of the test's own on the pty's far end.
#include "comm/c29_boot_packet/TiC29BootPacketAdapter.h"
#include "comm/serial_packet/SerialPacketAdapter.h"
#include "comm/stellaris_packet/StellarisPacketAdapter.h"
#include "image/TiBootData.h"
#include "loaders/loader/boot_rom_loader/PtyLoaderRun.h"

#include <gtest/gtest.h>
#include <map>

using namespace boot_rom_test;

namespace
{

// The multiplier 13 is odd, so any 256 consecutive bytes all differ, and a dropped, repeated or
// shifted byte shows up in a comparison. Different seeds keep two blocks of one image apart: seed
// 1 gives 1, 14, 27 and seed 2 gives 2, 15, 28.
Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 13 + seed);
    return bytes;
}

// A boot ROM that echoes every byte; from byte `changeAt` on (counted from 0) one byte comes back changed,
// and from byte `silentFrom` on nothing comes back. `received` holds what arrived.
struct EchoRom
{
    // SIZE_MAX is an index no transfer reaches, so both faults are off by default.
    std::size_t changeAt = SIZE_MAX;
    std::size_t silentFrom = SIZE_MAX;
    // The SCI boot ROM first answers the autobaud character with the same character.
    bool autobaud = false;
    // The autobaud character and anything before it are left out, so the indexes above count from
    // the first byte after synchronisation.
    Bytes received;

    // Runs on the device thread of PtyLoaderRun::run, which joins that thread before it returns;
    // only then may a test read `received`. Pass the ROM with std::ref, because std::function
    // would otherwise copy it and the test's own object would stay empty.
    void operator()(PtyDevice& device, const std::atomic<bool>& stop)
    {
        bool synchronised = !autobaud;
        unsigned char byte = 0;
        while (!stop)
        {
            // The read gives up after 50 ms, so `stop` is looked at again even when the line is
            // idle.
            if (!readByte(device, byte))
                continue;
            if (!synchronised)
            {
                if (byte == 'A')
                {
                    writeBytes(device, {'A'});
                    synchronised = true;
                }
                continue;
            }
            const std::size_t index = received.size();
            received.push_back(byte);
            // The byte is already recorded at this point; only its echo is withheld.
            if (index >= silentFrom)
                continue;
            // Flipping one bit guarantees that the echo differs from what was sent, whatever the
            // byte: 0x41 comes back as 0x61.
            writeBytes(device, {static_cast<unsigned char>(index == changeAt ? byte ^ 0x20 : byte)});
        }
    }
};

// The Stellaris ROM serial boot loader: 0x55 0x55 synchronises, every packet is acknowledged with 0x00 0xCC,
// get-status answers with a status packet. A download erases the 1 KiB flash pages it announces and sets
// the address that send-data packets advance.
struct StellarisRom
{
    bool answerStatus = true;
    // False: after the synchronisation the ROM falls silent.
    bool acknowledge = true;
    std::map<std::uint32_t, unsigned char> flash;
    std::uint32_t address = 0;
    std::uint32_t runAddress = 0xFFFFFFFF;
    unsigned char status = 0x40;

    // Big-endian: 00 00 10 00 gives 0x1000. The caller must make sure that four bytes exist from
    // `at` on, as nothing is checked here.
    static std::uint32_t word(const Bytes& data, std::size_t at)
    {
        return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 | std::uint32_t(data[at + 2]) << 8 |
               data[at + 3];
    }

    // A packet is a size byte, a checksum and the data, and the size counts all three parts:
    // get-status travels as 03 23 23. The size byte is read alone with a short timeout to keep
    // `stop` responsive, the rest in one read of up to a second.
    void operator()(PtyDevice& device, const std::atomic<bool>& stop)
    {
        unsigned char size = 0;
        while (!stop)
        {
            if (!readByte(device, size) || size == 0x00 || size == 0xCC || size == 0x33)
                continue; // idle, or the host's acknowledge of a status packet
            if (size == 0x55)
            {
                unsigned char second = 0;
                // Synchronisation is answered with a single 0xCC, without the 0x00 that precedes a
                // packet's acknowledge. It does not depend on `acknowledge`, so a ROM set to fall
                // silent still gets past this step.
                if (readByte(device, second, 1000) && second == 0x55)
                    writeBytes(device, {0xCC});
                continue;
            }
            // Zero was skipped above, so the subtraction cannot wrap.
            const std::string body = device.read(size - 1u, 1000);
            // The whole packet is consumed before it is ignored; otherwise its remaining bytes
            // would be taken for size bytes. The minimum of 3 guarantees at least one data byte,
            // which execute() relies on when it reads data[0].
            if (size < 3 || body.size() != size - 1u || !acknowledge)
                continue;
            const Bytes data(body.begin() + 1, body.end());
            unsigned char sum = 0;
            for (unsigned char b : data)
                sum = static_cast<unsigned char>(sum + b);
            // The sum is kept modulo 256 and covers the data only. The cast matters because a
            // plain char may be signed, and 0x80 would then compare as -128.
            if (sum != static_cast<unsigned char>(body[0]))
            {
                writeBytes(device, {0x00, 0x33});
                continue;
            }
            // The acknowledge goes out before the command runs, so that a status packet written by
            // execute() follows it on the line.
            writeBytes(device, {0x00, 0xCC});
            execute(device, data);
        }
    }

    void execute(PtyDevice& device, const Bytes& data)
    {
        switch (data[0])
        {
        case 0x21:
        {
            const std::uint32_t start = word(data, 1);
            const std::uint32_t length = word(data, 5);
            // Rounding down to the page start means that data below `start` is lost too: a
            // download at 0x1300 of 0x40 bytes erases 0x1000 to 0x13FF. Erased bytes are removed
            // from the map, which keeps them distinct from a written 0xFF.
            for (std::uint32_t page = start / 1024 * 1024; page < start + length; page += 1024)
                for (std::uint32_t a = page; a < page + 1024; ++a)
                    flash.erase(a);
            address = start;
            break;
        }
        case 0x24:
            // Index 0 is the command code. `address` persists between packets, so consecutive
            // blocks need no address of their own.
            for (std::size_t i = 1; i < data.size(); ++i)
                flash[address++] = data[i];
            break;
        case 0x23:
            // With a single data byte the checksum equals that byte, hence `status` twice.
            if (answerStatus)
                writeBytes(device, {0x03, status, status});
            break;
        case 0x22:
            runAddress = word(data, 1);
            break;
        default:
            break;
        }
    }
};

// `members` is the inside of the object, without its braces.
std::string settings(const std::string& members)
{
    return R"({"settings":{)" + members + "}}";
}

boost::shared_ptr<ProgData> c29Image(const Bytes& certificate, const Bytes& program)
{
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(4096, certificate);
    // The program follows the certificate without a gap: 100 certificate bytes fill 4096 to 4195,
    // and the program starts at 4196.
    image->addSegment(static_cast<int>(4096 + certificate.size()), program);
    return image;
}

// The Stellaris loader with ten bytes at 0x1000 against `rom`: its final report.
Report runStellarisTenBytes(StellarisRom& rom)
{
    PtyLoaderRun<StellarisPacketAdapter> run("TiStellarisUartLoader");
    // A fatal ASSERT needs a function returning void, so the check is repeated below, and the
    // Running report then fails the caller's comparison with Failed.
    EXPECT_TRUE(run.loader);
    if (!run.loader)
        return {Loader::Running, 0.0, -1, "no loader"};
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0x1000, pattern(10, 5));
    EXPECT_TRUE(run.loader->setProgData(image));
    return run.run(std::ref(rom));
}

} // namespace

TEST(BootRomPty, C29KernelStreamsThroughTheEchoingRom)
{
    PtyLoaderRun<TiC29BootPacketAdapter> run("TiC29UartLoader");
    ASSERT_TRUE(run.loader);
    const Bytes certificate = pattern(100, 1);
    const Bytes program = pattern(1300, 2);
    ASSERT_TRUE(run.loader->setParameter("settings", settings(R"("cert":[4096, 4195])")));
    ASSERT_TRUE(run.loader->setProgData(c29Image(certificate, program)));
    EchoRom rom;
    const Report outcome = run.run(std::ref(rom));
    EXPECT_EQ(outcome.state, Loader::Completed) << outcome.data;
    EXPECT_EQ(outcome.type, LoaderEvent::ApplicationLaunched);
    Bytes expected = certificate;
    expected.insert(expected.end(), program.begin(), program.end());
    // Comparing the whole stream also proves that nothing was sent before, between or after the
    // two parts.
    EXPECT_EQ(rom.received, expected);
}

TEST(BootRomPty, C29ChangedEchoAndSilentRom)
{
    // Byte 700 lies beyond the 100 certificate bytes, at offset 600 of the program, so the
    // mismatch occurs mid-stream. The second case never echoes at all.
    const std::vector<std::pair<EchoRom, std::string>> cases = {
        {EchoRom{700, SIZE_MAX, false, {}}, R"({"error":"Echo verification failed."})"},
        {EchoRom{SIZE_MAX, 0, false, {}}, R"({"error":"Receive timeout."})"},
    };
    for (auto [rom, expected] : cases)
    {
        // Each case needs a new run, since PtyLoaderRun fulfils its promise only for the first
        // final report it ever counts.
        PtyLoaderRun<TiC29BootPacketAdapter> run("TiC29UartLoader");
        ASSERT_TRUE(run.loader);
        ASSERT_TRUE(run.loader->setParameter("settings", settings(R"("cert":[4096, 4195])")));
        ASSERT_TRUE(run.loader->setProgData(c29Image(pattern(100, 1), pattern(1300, 2))));
        const Report outcome = run.run(std::ref(rom));
        EXPECT_EQ(outcome.state, Loader::Failed);
        EXPECT_EQ(outcome.data, expected);
    }
}

TEST(BootRomPty, StellarisImageLandsWhole)
{
    PtyLoaderRun<StellarisPacketAdapter> run("TiStellarisUartLoader");
    ASSERT_TRUE(run.loader);
    auto image = boost::make_shared<ProgData>(true, 1);
    // One packet carries at most 252 bytes after its command code (255 less size, checksum and
    // code), so 450 bytes need several send-data packets within one flash page.
    const Bytes bytes = pattern(450, 5);
    image->addSegment(0x1000, bytes);
    // Differs from the segment's start, so the check of the run address cannot pass by using
    // 0x1000.
    image->mStartAddress = 0x1004;
    ASSERT_TRUE(run.loader->setProgData(image));
    StellarisRom rom;
    const Report outcome = run.run(std::ref(rom));
    EXPECT_EQ(outcome.state, Loader::Completed) << outcome.data;
    EXPECT_EQ(outcome.type, LoaderEvent::ApplicationLaunched);
    // every byte survives: no later download erased the page under an earlier block
    ASSERT_EQ(rom.flash.size(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(rom.flash[0x1000 + static_cast<std::uint32_t>(i)], bytes[i]) << i;
    EXPECT_EQ(rom.runAddress, 0x1004u);
}

TEST(BootRomPty, StellarisRunsSharingAPageLandWhole)
{
    PtyLoaderRun<StellarisPacketAdapter> run("TiStellarisUartLoader");
    ASSERT_TRUE(run.loader);
    auto image = boost::make_shared<ProgData>(true, 1);
    const Bytes first = pattern(0x1C8, 5);
    const Bytes second = pattern(0x40, 9);
    image->addSegment(0x1000, first);
    // The first run ends at 0x11C7, and both lie in the page at 0x1000. A separate download for
    // the second would erase the first, so the 312 bytes between them have to be sent as 0xFF.
    image->addSegment(0x1300, second);
    ASSERT_TRUE(run.loader->setProgData(image));
    StellarisRom rom;
    const Report outcome = run.run(std::ref(rom));
    EXPECT_EQ(outcome.state, Loader::Completed) << outcome.data;
    for (std::uint32_t address = 0x1000; address < 0x1340; ++address)
    {
        const std::uint32_t offset = address - 0x1000;
        const unsigned char expected = offset < first.size() ? first[offset]
                                       : address >= 0x1300 ? second[address - 0x1300]
                                                           : 0xFF;
        // The count must come before the subscript below, which would insert a zero for a missing
        // address.
        ASSERT_EQ(rom.flash.count(address), 1u) << std::hex << address;
        ASSERT_EQ(rom.flash[address], expected) << std::hex << address;
    }
}

TEST(BootRomPty, StellarisRomWithoutStatusGivesNoResponse)
{
    StellarisRom rom;
    // Packets are still acknowledged, so it is the wait for the status packet that fails here.
    rom.answerStatus = false;
    const Report outcome = runStellarisTenBytes(rom);
    EXPECT_EQ(outcome.state, Loader::Failed);
    EXPECT_EQ(outcome.data, R"({"error":"No response.","link":true})");
}

// After the synchronisation no acknowledge comes within its time limit.
TEST(BootRomPty, StellarisRomThatFallsSilentGivesNoResponse)
{
    StellarisRom rom;
    rom.acknowledge = false;
    const Report outcome = runStellarisTenBytes(rom);
    EXPECT_EQ(outcome.state, Loader::Failed);
    EXPECT_EQ(outcome.data, R"({"error":"No response.","link":true})");
}

TEST(BootRomPty, SciBootTableStreamsAfterAutobaud)
{
    PtyLoaderRun<SerialPacketAdapter> run("TiC2000SciLoader");
    ASSERT_TRUE(run.loader);
    auto image = boost::make_shared<ProgData>(true, 2);
    std::vector<uint16_t> words(285);
    // The two bytes of a word mostly differ (word 1 is 0x0301, word 2 is 0x0602), so a swapped
    // byte order would be noticed. Larger products wrap to 16 bits.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(i * 0x0301);
    image->addSegment(0x8000, words);
    ASSERT_TRUE(run.loader->setProgData(image));
    std::vector<uint8_t> table;
    TiBootData::encodeForTransmission(*image, table);
    // 285 words make 570 bytes; the other 30 are what the encoding adds.
    ASSERT_EQ(table.size(), 600u);
    EchoRom rom;
    rom.autobaud = true;
    const Report outcome = run.run(std::ref(rom));
    EXPECT_EQ(outcome.state, Loader::Completed) << outcome.data;
    EXPECT_EQ(outcome.type, LoaderEvent::ApplicationLaunched);
    EXPECT_EQ(rom.received, table);
}

TEST(BootRomPty, SciRomThatFallsSilentGivesTransmitFailed)
{
    PtyLoaderRun<SerialPacketAdapter> run("TiC2000SciLoader");
    ASSERT_TRUE(run.loader);
    auto image = boost::make_shared<ProgData>(true, 2);
    image->addSegment(0x8000, std::vector<uint16_t>(100, 0x1234));
    ASSERT_TRUE(run.loader->setProgData(image));
    EchoRom rom;
    rom.autobaud = true;
    // The autobaud character is still answered, because it is handled before indexes are counted;
    // the silence begins with the first byte after it.
    rom.silentFrom = 0;
    const Report outcome = run.run(std::ref(rom));
    EXPECT_EQ(outcome.state, Loader::Failed);
    EXPECT_EQ(outcome.data, R"({"error":"Transmit failed.","link":true})");
}
