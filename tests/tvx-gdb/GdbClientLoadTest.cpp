// Image loading against the recording scripted server: 32-byte "X" blocks in units of either size, the
// flash sequence checked against the sectors of a chip read from a memory map, and each step's failure.
#include "GdbClientFixture.h"
#include "GdbImageFiles.h"

#include "image/ProgData.h"
#include "torvex/targets/ChipDef.h"
#include "tvx-gdb/GdbChipDefReader.h"
#include "tvx-gdb/GdbClient.h"
#include "tvx-gdb/GdbReplyText.h"

#include <map>

namespace gdb_client_load_test
{
namespace
{

using namespace gdb_client_test;
using gdb_image_files::ImageDirectory;

// A session with the scripted server; requests whose name is in `refused` are answered with "E01".
class GdbClientLoad : public ::testing::Test
{
protected:
    // The script is installed before the client connects, because opening the session already
    // sends requests that need answers. ASSERT_TRUE returns from this helper alone, so a test goes
    // on after a failed open.
    void open(int lau)
    {
        server.setScript(
            [this](const std::string& payload) -> std::vector<std::string>
            {
                // The script reads refused when a request arrives, while the test may be changing
                // it through refuse(), so both sides take the mutex.
                std::lock_guard<std::mutex> lock(mutex);
                if (payload == "qSupported")
                    return {gdbReplyFrame("PacketSize=3f0")};
                // A request starting with 'v' is named by its text up to the first ':' or ';',
                // others by their first letter. "vFlashErase:00008040,00000040" gives
                // "vFlashErase" and "X00008000,00000020" gives "X". "vFlashDone" has no separator,
                // so find_first_of returns npos and the whole text is the name.
                const std::string name = payload.substr(0, payload[0] == 'v' ? payload.find_first_of(":;")
                                                                             : std::size_t{1});
                return {gdbReplyFrame(refused == name ? "E01" : "OK")};
            });
        client = std::make_unique<GdbClient>(server.address(), true, lau);
        ASSERT_TRUE(client->open());
        // Requests sent while opening the session lie before the mark, so the tests can compare
        // complete request lists without the handshake.
        mark = server.requests().size();
    }

    // The client is null when a test ends before open() has created it.
    void TearDown() override
    {
        if (client)
            client->close();
    }

    // One name is held at a time: a second call replaces the first, and the earlier request is
    // answered with "OK" again.
    void refuse(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        refused = name;
    }

    // The mark stays where it is, so repeated calls return the same requests plus those sent
    // since. A test that wants a fresh count must move the mark itself.
    std::vector<std::string> newRequests()
    {
        const auto all = server.requests();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    }

    // Each request up to its data.
    std::vector<std::string> newHeads()
    {
        std::vector<std::string> heads;
        for (const auto& each : newRequests())
        {
            // "vFlashWrite:" is 12 characters long, so the search from index 12 finds the colon
            // after the address. Data bytes that happen to be ':' come later and don't disturb the
            // cut. A vFlashErase request carries no data and is kept whole by the last branch.
            if (each.rfind("vFlashWrite:", 0) == 0)
                heads.push_back(each.substr(0, each.find(':', 12)));
            else if (each[0] == 'X' || each[0] == 'M')
                heads.push_back(each.substr(0, each.find(':')));
            else
                heads.push_back(each);
        }
        return heads;
    }

    // A chip and its erase blocks as the reader makes them from a map with flash at 0x8000-0x80ff in blocks
    // of `blockSize`.
    static void flashChip(ChipDef& chip, GdbFlashBlocks& blocks, const std::string& blockSize = "0x40")
    {
        // The default block size splits the 0x100 units of flash into four blocks, at 0x8000,
        // 0x8040, 0x8080 and 0x80c0. The results go out through references because gtest's fatal
        // assertions need a function that returns void.
        GdbChipDefReader reader;
        ASSERT_TRUE(reader.load("<target/>", "<memory-map><memory type=\"ram\" start=\"0\" length=\"0x8000\"/>"
                                             "<memory type=\"flash\" start=\"0x8000\" length=\"0x100\">"
                                             "<property name=\"blocksize\">" + blockSize +
                                                 "</property></memory></memory-map>"))
            << reader.errorString;
        ASSERT_TRUE(reader.getChipDef(chip, TVX_BIN_DIR)) << reader.errorString;
        blocks = reader.flashBlocks();
    }

    // The map hands over the segments in ascending address order, whatever order the test lists
    // them in. The start address is 0x8000 even if no segment lies there, which is the entry that
    // a load then reports. The running number gives each image a file of its own within a test.
    boost::filesystem::path imageOf(std::map<unsigned int, std::vector<std::uint8_t>> segments)
    {
        ProgData image(true, 1);
        image.mStartAddress = 0x8000;
        for (auto& [start, bytes] : segments)
            image.addSegment(static_cast<int>(start), bytes);
        return files.writtenElf("image" + std::to_string(++images), image);
    }

    // The script captures this and uses the mutex and refused. Both are declared before the server
    // so that they are destroyed after it. The client comes after the server and is destroyed
    // first.
    std::mutex mutex;
    std::string refused;
    GdbFakeServer server;
    std::unique_ptr<GdbClient> client;
    std::size_t mark = 0;
    ImageDirectory files;
    int images = 0;
};

// The segment's 100 bytes make three blocks of 32 and one of 4. With units of one byte the address
// advances by 0x20, the same number as the byte count.
TEST_F(GdbClientLoad, AnImageGoesToMemoryInBlocksOf32BytesInUnitsOfOneByte)
{
    open(1);
    std::vector<std::uint8_t> bytes;
    const auto path = files.randomSegmentElf("bytes", 0x8000, false, bytes);
    ASSERT_EQ(bytes.size(), 100u);
    unsigned int entry = 0;
    ASSERT_TRUE(client->loadBinary(path, entry)) << client->lastError;
    EXPECT_EQ(entry, 0x8004u);
    EXPECT_EQ(newHeads(), (std::vector<std::string>{"X00008000,00000020", "X00008020,00000020",
                                                    "X00008040,00000020", "X00008060,00000004"}));
    // Joining what follows the first colon of each request gives back the segment, which shows
    // that no byte was lost, repeated or moved between blocks. The first colon ends the header, so
    // a ':' among the random bytes does no harm.
    std::string carried;
    for (const auto& request : newRequests())
        carried += request.substr(request.find(':') + 1);
    EXPECT_EQ(carried, std::string(bytes.begin(), bytes.end()));
}

// The count in a request stays in bytes while the address counts units: 32 bytes are 16 units, so
// the addresses advance by 0x10. The last 4 bytes go to 0x8030, which is 0x8000 plus 96 / 2 units.
TEST_F(GdbClientLoad, AnImageOfTwoByteUnitsGoesOutAsTheFileHoldsIt)
{
    open(2);
    std::vector<std::uint8_t> bytes;
    const auto path = files.randomSegmentElf("words", 0x8000, true, bytes);
    unsigned int entry = 0;
    ASSERT_TRUE(client->loadBinary(path, entry)) << client->lastError;
    EXPECT_EQ(entry, 0x8004u);
    EXPECT_EQ(newHeads(), (std::vector<std::string>{"X00008000,00000020", "X00008010,00000020",
                                                    "X00008020,00000020", "X00008030,00000004"}));
    // The image model keeps each unit most significant byte first and turns it back for the wire: low byte
    // first, as the little-endian file holds it.
    std::string carried;
    for (const auto& request : newRequests())
        carried += request.substr(request.find(':') + 1);
    EXPECT_EQ(carried, std::string(bytes.begin(), bytes.end()));
}

// Two outcomes for the entry: a file that was read sets it even if the transfer then fails, and a
// file that can't be read leaves the caller's value alone.
TEST_F(GdbClientLoad, TheEntryIsKeptWhenTheLoadFailsAndAMissingFileSendsNothing)
{
    open(1);
    refuse("X");
    unsigned int entry = 0;
    const auto path = imageOf({{0x8000, std::vector<std::uint8_t>(40, 1)}});
    EXPECT_FALSE(client->loadBinary(path, entry));
    EXPECT_EQ(entry, 0x8000u);
    EXPECT_EQ(client->lastError, "Memory write failed.");
    // 40 bytes would need two blocks. The single request shows that the load stops at the first
    // refusal.
    EXPECT_EQ(newRequests().size(), 1u);

    // 7 is not the start address of an image here, so finding it again at the end proves that none
    // of the three failed loads wrote to the entry.
    entry = 7;
    const std::size_t before = newRequests().size();
    EXPECT_FALSE(client->loadBinary(files.path("missing.out"), entry));
    EXPECT_EQ(client->lastError, "Unable to open file.");
    ChipDef chip;
    GdbFlashBlocks blocks;
    flashChip(chip, blocks);
    // Both overloads report the same text for a missing file. Clearing it makes sure that the next
    // check sees the text of the overload that takes a chip.
    client->lastError.clear();
    EXPECT_FALSE(client->loadBinary(files.path("missing.out"), chip, blocks, entry));
    EXPECT_EQ(client->lastError, "Unable to open file.");
    // The test creates neither file, yet this name gets a different text from "missing.out".
    EXPECT_FALSE(client->loadBinary(files.path("image.txt"), chip, blocks, entry));
    EXPECT_EQ(client->lastError, "File not supported.");
    EXPECT_EQ(entry, 7u);
    EXPECT_EQ(newRequests().size(), before);
}

// The 40 bytes cover 0x8040-0x8067, inside the one block 0x8040-0x807f, so the erase takes that
// block's full 0x40 units. The data follows as 32 bytes and 8 bytes, and vFlashDone closes the
// sequence.
TEST_F(GdbClientLoad, FlashIsErasedWrittenAndDone)
{
    open(1);
    ChipDef chip;
    GdbFlashBlocks blocks;
    flashChip(chip, blocks);
    unsigned int entry = 0;
    ASSERT_TRUE(client->loadBinary(imageOf({{0x8040, std::vector<std::uint8_t>(40, 0x24)}}), chip, blocks, entry))
        << client->lastError;
    EXPECT_EQ(newHeads(), (std::vector<std::string>{"vFlashErase:00008040,00000040", "vFlashWrite:00008040",
                                                    "vFlashWrite:00008060", "vFlashDone"}));
    // newHeads() drops the data, so the contents are checked on the full requests. The byte 0x24
    // is '$', which the remote protocol escapes in binary data; the recorded request is expected
    // to hold it plain.
    const auto requests = newRequests();
    EXPECT_EQ(requests[1], "vFlashWrite:00008040:" + std::string(32, '$'));
    EXPECT_EQ(requests[2], "vFlashWrite:00008060:" + std::string(8, '$'));
}

// As the system's own server describes flash: blocks of 16 units, the program block. Only the blocks the
// image touches are erased, not the region.
TEST_F(GdbClientLoad, OnlyTheTouchedBlocksOfARegionAreErased)
{
    // The first segment covers 0x8048-0x806f and touches the blocks 0x8040, 0x8050 and 0x8060,
    // which are joined into one erase of 0x30. The second lies in the block at 0x80f0. Both erases
    // come before the first write, and the writes begin at the segments' own addresses, not at the
    // block starts.
    open(1);
    ChipDef chip;
    GdbFlashBlocks blocks;
    flashChip(chip, blocks, "0x10");
    unsigned int entry = 0;
    ASSERT_TRUE(client->loadBinary(imageOf({{0x8048, std::vector<std::uint8_t>(40, 0x24)},
                                            {0x80f8, std::vector<std::uint8_t>(8, 0x25)}}),
                                   chip, blocks, entry))
        << client->lastError;
    EXPECT_EQ(newHeads(), (std::vector<std::string>{"vFlashErase:00008040,00000030", "vFlashErase:000080f0,00000010",
                                                    "vFlashWrite:00008048", "vFlashWrite:00008068",
                                                    "vFlashWrite:000080f8", "vFlashDone"}));
}

// A C28x image counts 16-bit words: 0x20 bytes at 0x8010 touch the units 0x8010-0x801f, one block of 0x10.
TEST_F(GdbClientLoad, TheTouchedBlocksOfTwoByteUnitsAreCountedInUnits)
{
    // The unit size appears in three places that have to agree: the session, the architecture in
    // the description and the image. Counting the 0x20 bytes as units would reach 0x802f and erase
    // two blocks.
    open(2);
    GdbChipDefReader reader;
    ASSERT_TRUE(reader.load("<target><architecture>tms320c28xx</architecture></target>",
                            "<memory-map><memory type=\"flash\" start=\"0x8000\" length=\"0x100\">"
                            "<property name=\"blocksize\">0x10</property></memory></memory-map>"))
        << reader.errorString;
    ChipDef chip;
    ASSERT_TRUE(reader.getChipDef(chip, TVX_BIN_DIR)) << reader.errorString;
    // imageOf() builds images of one-byte units, so this one is put together by hand.
    ProgData image(true, 2);
    image.mStartAddress = 0x8010;
    image.addSegment(0x8010, std::vector<std::uint8_t>(0x20, 0x31));
    const auto path = files.writtenElf("words", image);
    unsigned int entry = 0;
    ASSERT_TRUE(client->loadBinary(path, chip, reader.flashBlocks(), entry)) << client->lastError;
    EXPECT_EQ(newHeads(), (std::vector<std::string>{"vFlashErase:00008010,00000010", "vFlashWrite:00008010",
                                                    "vFlashDone"}));
}

// The segment at 0x8000 ends at 0x804f and touches two blocks, an erase of 0x80. The one at 0x80f0
// touches the block at 0x80c0. The untouched block at 0x8080 lies between them, so the erases stay
// separate. The RAM segment at 0x100 gets no erase, but its data travels as vFlashWrite within the
// same sequence.
TEST_F(GdbClientLoad, RamBlocksOfAnImageThatTouchesFlashGoAsFlashWritesToo)
{
    open(1);
    ChipDef chip;
    GdbFlashBlocks blocks;
    flashChip(chip, blocks);
    unsigned int entry = 0;
    ASSERT_TRUE(client->loadBinary(imageOf({{0x100, std::vector<std::uint8_t>(4, 1)},
                                            {0x8000, std::vector<std::uint8_t>(0x50, 2)},
                                            {0x80f0, std::vector<std::uint8_t>(0x10, 3)}}),
                                   chip, blocks, entry))
        << client->lastError;
    EXPECT_EQ(newHeads(),
              (std::vector<std::string>{"vFlashErase:00008000,00000080", "vFlashErase:000080c0,00000040",
                                        "vFlashWrite:00000100", "vFlashWrite:00008000", "vFlashWrite:00008020",
                                        "vFlashWrite:00008040", "vFlashWrite:000080f0", "vFlashDone"}));
}

// The overload that takes a chip falls back to plain memory writes when no segment touches flash:
// there is no erase and no vFlashDone.
TEST_F(GdbClientLoad, AnImageWithoutFlashGoesToMemory)
{
    open(1);
    ChipDef chip;
    GdbFlashBlocks blocks;
    flashChip(chip, blocks);
    unsigned int entry = 0;
    ASSERT_TRUE(client->loadBinary(imageOf({{0x100, std::vector<std::uint8_t>(40, 1)}}), chip, blocks, entry));
    EXPECT_EQ(newHeads(), (std::vector<std::string>{"X00000100,00000020", "X00000120,00000008"}));
}

TEST_F(GdbClientLoad, ASegmentOutsideTheSectorsFailsBeforeAnyRequest)
{
    open(1);
    ChipDef chip;
    GdbFlashBlocks blocks;
    flashChip(chip, blocks);
    // The first segment ends at 0x810f, beyond the last flash unit 0x80ff. The second starts in
    // RAM and ends at 0x800f, so neither region holds it whole.
    const std::map<unsigned int, std::vector<std::uint8_t>> images[] = {
        // Past the last sector.
        {{0x80f0, std::vector<std::uint8_t>(0x20, 1)}},
        // From RAM into flash.
        {{0x7ff0, std::vector<std::uint8_t>(0x20, 1)}},
    };
    const char* texts[] = {"Sector violation (0x80F0, len=0x20).", "Sector violation (0x7FF0, len=0x20)."};
    for (std::size_t i = 0; i < 2; ++i)
    {
        unsigned int entry = 0;
        EXPECT_FALSE(client->loadBinary(imageOf(images[i]), chip, blocks, entry));
        EXPECT_EQ(client->lastError, texts[i]);
    }
    // Checked once after both loads: the segments are compared with the sectors before anything is
    // sent, so a rejected image leaves the flash unerased.
    EXPECT_TRUE(newRequests().empty());
}

TEST_F(GdbClientLoad, EachFlashStepsFailureHasItsText)
{
    open(1);
    ChipDef chip;
    GdbFlashBlocks blocks;
    flashChip(chip, blocks);
    // The 40 bytes take one erase, two writes and the final vFlashDone. Refusing the erase stops
    // after 1 request, refusing the first write after 2, and refusing vFlashDone after all 4. A
    // failed write is therefore followed neither by the second block nor by vFlashDone.
    const struct
    {
        std::string refused;
        std::string text;
        std::size_t requests;
    } cases[] = {
        {"vFlashErase", "Unable to erase flash.", 1},
        {"vFlashWrite", "Flash write failed.", 2},
        {"vFlashDone", "Completion of Flash write failed.", 4},
    };
    const auto path = imageOf({{0x8000, std::vector<std::uint8_t>(40, 9)}});
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.refused);
        refuse(each.refused);
        // The same session serves the three cases, so the mark moves forward to count the requests
        // of this load alone.
        mark = server.requests().size();
        unsigned int entry = 0;
        EXPECT_FALSE(client->loadBinary(path, chip, blocks, entry));
        EXPECT_EQ(client->lastError, each.text);
        EXPECT_EQ(newRequests().size(), each.requests);
    }
}

} // namespace
} // namespace gdb_client_load_test
