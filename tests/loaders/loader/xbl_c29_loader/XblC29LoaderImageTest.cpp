/*
 * Checks what setProgData makes of an image before anything is sent. Depending on the mode, it
 * moves security configuration regions into a chunk, relocates an HSM runtime to its base address
 * or places key data in the buffer. What remains is cut into blocks of at most 32 bytes. The image
 * passed in is itself changed, so the tests take their expected bytes from Images first, then
 * compare image, payload and parameters after the call.
 */
#include "XblC29TestSupport.h"

using namespace c29test;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// -generate over [start, end) with a counting pattern that differs per range.
std::string generate(std::uint32_t start, std::uint32_t end)
{
    // The low byte of the start address begins the pattern. The trailing space allows several
    // ranges to be joined with +.
    return "-generate " + hex(start) + " " + hex(end) + " -repeat-data " + std::to_string(start & 0xFF) + " 1 2 3 5 8 ";
}

// Keeps addresses and lengths but zeroes the contents, so a comparison shows how the image is
// divided without spelling out its bytes.
ProgData::SegmentMap layout(const ProgData& image)
{
    ProgData::SegmentMap sizes;
    for (const auto& [address, bytes] : image.mSegments)
        sizes[address] = Bytes(bytes.size());
    return sizes;
}

TEST(XblC29LoaderApp, OnlyOneOfTwoRegionsIsRefused)
{
    Images images;
    XblC29Loader loader;
    configure(loader, Regions::Cpu1Cpu2, R"("mode":"app")");
    // 0x100 bytes inside the CPU1 region are enough for it to count as present, and the CPU2
    // region is empty.
    EXPECT_FALSE(loader.setProgData(images.make(generate(kCpu1Seccfg + 0x100, kCpu1Seccfg + 0x200))));
    EXPECT_EQ(loader.getMessage(), "The CPU1+CPU2 security configurations must be programmed together.");

    XblC29Loader all;
    configure(all, Regions::All, R"("mode":"app")");
    // Two of three regions are not enough either, even though one is complete; CPU3 has no bytes
    // here.
    EXPECT_FALSE(all.setProgData(
        images.make(generate(kCpu1Seccfg, kCpu1Seccfg + 0x800) + generate(kCpu2Seccfg, kCpu2Seccfg + 4))));
    EXPECT_EQ(all.getMessage(), "The CPU1+CPU2+CPU3 security configurations must be programmed together.");
}

TEST(XblC29LoaderApp, BothRegionsBecomeOneChunkAndLeaveTheImage)
{
    Images images;
    XblC29Loader loader;
    // Five set flags give the mask 0x1F. Taking out bits 1 and 3, the sectors of the two regions,
    // leaves 0x15, so those sectors are not erased with the application's.
    configure(loader, Regions::Cpu1Cpu2, R"("mode":"app")", R"("sector_mask":[[true,true,true,true,true]])");
    // A segment from 16 bytes before the CPU1 region to 16 bytes after it; the CPU2 region's bytes end 16
    // bytes short of its end; application code elsewhere.
    const auto image = images.make(generate(kCpu1Seccfg - 16, kCpu1Seccfg + 0x800 + 16) +
                                   generate(kCpu2Seccfg, kCpu2Seccfg + 0x800 - 16) + generate(0x10001000, 0x10001040));
    // Must be read as whole regions in CPU order, since the chunk is their concatenation: 2 *
    // 0x800 = 4096 bytes. Bytes the image lacks are filled with 0xFF, as the last 16 of CPU2 show.
    Bytes expected = images.bytes(kCpu1Seccfg, kCpu1Seccfg + 0x800);
    const Bytes cpu2 = images.bytes(kCpu2Seccfg, kCpu2Seccfg + 0x800);
    expected.insert(expected.end(), cpu2.begin(), cpu2.end());
    ASSERT_EQ(expected.size(), 4096u);
    EXPECT_EQ(Bytes(expected.end() - 16, expected.end()), Bytes(16, 0xFF));
    // The neighbours on both sides must survive the cut unchanged.
    const Bytes before = images.bytes(kCpu1Seccfg - 16, kCpu1Seccfg);
    const Bytes after = images.bytes(kCpu1Seccfg + 0x800, kCpu1Seccfg + 0x810);

    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
    const auto& payload = loader.payload();
    ASSERT_EQ(payload.chunks.size(), 1u);
    EXPECT_EQ(payload.chunks[0], expected);
    EXPECT_EQ(payload.chunkTypes[0], XblC29Loader::SecurityConfiguration);
    EXPECT_EQ(payload.chunkNames[0], "SECCFG (CPU1+CPU2)");
    EXPECT_EQ(payload.byteCount, 4096);
    // No buffer address is configured here, so the loader supplies this default once there is a
    // chunk to load.
    EXPECT_EQ(loader.parameters().hsmRtBufAddr, 0x200E0000u);
    // Erasable sectors 1 and 3 hold the regions.
    EXPECT_EQ(loader.parameters().sectorMask, 0x15u);
    EXPECT_EQ(payload.flashBankMode, 2);

    // The segment across the CPU1 region is split into two 16-byte pieces, and the CPU2 segment
    // disappears.
    EXPECT_EQ(layout(*image),
              (ProgData::SegmentMap{
                  {0x10001000, Bytes(0x40)}, {kCpu1Seccfg - 16, Bytes(16)}, {kCpu1Seccfg + 0x800, Bytes(16)}}));
    EXPECT_EQ(image->mSegments.at(kCpu1Seccfg - 16), before);
    EXPECT_EQ(image->mSegments.at(kCpu1Seccfg + 0x800), after);
    // The block map holds the image that is left, in blocks of at most 32 bytes.
    EXPECT_EQ(payload.blocks.size(), 4u);
    // The four blocks are two of 32 bytes from the application's 0x40 bytes and one for each
    // 16-byte piece.
    for (const auto& [address, bytes] : payload.blocks)
    {
        EXPECT_LE(bytes.size(), 32u);
        EXPECT_FALSE(address >= kCpu1Seccfg && address < kCpu1Seccfg + 0x800) << std::hex << address;
    }
}

TEST(XblC29LoaderApp, ASetBufferAddressStaysAndOtherBanksLeaveTheMask)
{
    Images images;
    XblC29Loader loader;
    // The mask starts as 0x32, bits 1, 4 and 5. CPU1's region clears bit 1 and CPU2's bit 3 is
    // clear already, which leaves 0x30.
    configure(loader, Regions::All, R"("mode":"app","hsm_rt_buf_addr":4096)",
              R"("sector_mask":[[false,true,false,false,true,true]])");
    // CPU2 has just 16 bytes in the middle of its region, so the chunk needs fill on both sides of
    // them.
    const auto image =
        images.make(generate(kCpu1Seccfg, kCpu1Seccfg + 0x800) + generate(kCpu2Seccfg + 0x10, kCpu2Seccfg + 0x20) +
                    generate(kCpu3Seccfg, kCpu3Seccfg + 0x800));
    Bytes expected = images.bytes(kCpu1Seccfg, kCpu1Seccfg + 0x800);
    for (const std::uint32_t region : {kCpu2Seccfg, kCpu3Seccfg})
    {
        const Bytes part = images.bytes(region, region + 0x800);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
    ASSERT_EQ(loader.payload().chunks.size(), 1u);
    EXPECT_EQ(loader.payload().chunks[0], expected);
    EXPECT_EQ(loader.payload().chunkNames[0], "SECCFG (CPU1+CPU2+CPU3)");
    EXPECT_EQ(loader.payload().byteCount, 6144);
    EXPECT_EQ(loader.parameters().hsmRtBufAddr, 4096u);
    // The CPU3 region is erasable sector 1 of the second bank: bit 1 of the first bank's mask stays clear
    // because of CPU1's region, bit 5 stays set.
    EXPECT_EQ(loader.parameters().sectorMask, 0x30u);
    // The image held nothing outside the regions, so there is nothing left to program as blocks.
    EXPECT_TRUE(image->mSegments.empty());
    EXPECT_TRUE(loader.payload().blocks.empty());
}

TEST(XblC29LoaderApp, ImagesWithoutCountedRegionsStayUnchanged)
{
    for (const Regions regions : {Regions::Cpu1Long, Regions::None, Regions::Cpu1Cpu2})
    {
        Images images;
        XblC29Loader loader;
        // With no chunk the buffer address stays 0 and the full mask 0x0F is kept, as no region
        // protects a sector.
        configure(loader, regions, "", R"("sector_mask":[[true,true,true,true]])");
        // For the chip with both regions the image holds nothing inside them.
        const auto image = images.make(generate(kCpu1Seccfg - 0x20, kCpu1Seccfg) + generate(0x10003800, 0x10003830));
        // A copy, because setProgData works on the image itself.
        const ProgData::SegmentMap segments = image->mSegments;
        ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
        EXPECT_EQ(image->mSegments, segments);
        EXPECT_TRUE(loader.payload().chunks.empty());
        EXPECT_EQ(loader.payload().byteCount, 0);
        EXPECT_EQ(loader.parameters().hsmRtBufAddr, 0u);
        EXPECT_EQ(loader.parameters().sectorMask, 0xFu);
        // The 0x20 bytes make one block and the 0x30 bytes make two, of 32 and 16 bytes.
        EXPECT_EQ(loader.payload().blocks.size(), 3u);
        EXPECT_EQ(loader.payload().blocks.begin()->first, kCpu1Seccfg - 0x20);
    }
    ChipDef longRegion;
    ASSERT_TRUE(longRegion.set("", chipText(Regions::Cpu1Long)));
    EXPECT_TRUE(XblC29Loader::defaultSeccfgBlockNames(longRegion).empty());
}

TEST(XblC29LoaderRam, HsmRuntimeIsRelocatedAsOneFilledSegment)
{
    Images images;
    XblC29Loader loader;
    // 537919488 is 0x20100000, the address the runtime must start at whatever addresses the image
    // used.
    configure(loader, Regions::Cpu1Cpu2, R"("mode":"hsmrt","hsm_rt_base_addr":537919488)");
    const auto image = images.make(generate(0x1000, 0x1010) + generate(0x2000, 0x2010));
    // The fill is 0x00 here, unlike the 0xFF of the security configuration.
    const Bytes whole = images.bytes(0x1000, 0x2010, 0x00);
    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
    ASSERT_EQ(image->mSegments.size(), 1u);
    EXPECT_EQ(image->mSegments.begin()->first, 0x20100000u);
    EXPECT_EQ(image->mSegments.begin()->second, whole);
    EXPECT_EQ(Bytes(whole.begin() + 0x10, whole.begin() + 0x1000), Bytes(0x1000 - 0x10, 0x00));
    const auto& blocks = loader.payload().blocks;
    // 0x1010 is 4112 bytes, which makes 128 full blocks and one of 16, so 129.
    EXPECT_EQ(blocks.size(), (0x1010u + 31) / 32);
    // Each block must start where the one before it ended, since the gap is sent as well.
    std::uint32_t next = 0x20100000;
    for (const auto& [address, bytes] : blocks)
    {
        EXPECT_EQ(address, next);
        EXPECT_LE(bytes.size(), 32u);
        next += static_cast<std::uint32_t>(bytes.size());
    }
    EXPECT_EQ(loader.payload().byteCount, 0);
    EXPECT_TRUE(loader.payload().chunks.empty());
}

TEST(XblC29LoaderRam, KeyDataGoesToTheBufferWithItsLength)
{
    Images images;
    XblC29Loader loader;
    configure(loader, Regions::None, R"("mode":"kp","hsm_rt_buf_addr":537788416)");
    // The 0x60 bytes become three blocks from 0x200E0000 on; their own address 0x400 is dropped.
    const auto image = images.make(generate(0x400, 0x460));
    const Bytes keys = images.bytes(0x400, 0x460);
    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
    EXPECT_EQ(loader.payload().byteCount, 96);
    EXPECT_EQ(loader.payload().blocks,
              (XblC29Loader::BlockMap{{0x200E0000, Bytes(keys.begin(), keys.begin() + 32)},
                                      {0x200E0020, Bytes(keys.begin() + 32, keys.begin() + 64)},
                                      {0x200E0040, Bytes(keys.begin() + 64, keys.end())}}));
}

TEST(XblC29LoaderRam, KeyDataBeyondOneTransferIsRefused)
{
    XblC29Loader loader;
    configure(loader, Regions::None, R"("mode":"kp","hsm_rt_buf_addr":537788416)");
    auto image = boost::make_shared<ProgData>(true, 1);
    // Just 17 bytes are present, but the gap counts: the length runs from the first byte to the
    // last.
    image->addSegment(0, Bytes(16, 1));
    image->addSegment(0xFFFF, Bytes(1, 2)); // 65536 bytes from first to last
    EXPECT_FALSE(loader.setProgData(image));
    EXPECT_EQ(loader.getMessage(), "The key data is too long: 65536 bytes, at most 65535 fit one transfer.");

    auto fits = boost::make_shared<ProgData>(true, 1);
    fits->addSegment(0, Bytes(16, 1));
    // One address lower gives 65535, the largest length that 16 bits can hold.
    fits->addSegment(0xFFFE, Bytes(1, 2));
    ASSERT_TRUE(loader.setProgData(fits)) << loader.getMessage();
    EXPECT_EQ(loader.payload().byteCount, 65535);
}

TEST(XblC29LoaderBadInput, ImagesThatCannotBeCutOrPlaced)
{
    // No image at all.
    XblC29Loader empty;
    EXPECT_FALSE(empty.setProgData(nullptr));
    EXPECT_EQ(empty.getMessage(), "Unable to process binary data");

    // A runtime that would run past the top of the address space.
    XblC29Loader top;
    // 4294967280 is 0xFFFFFFF0, which leaves room for 16 bytes where the image has 32.
    configure(top, Regions::None, R"("mode":"hsmrt","hsm_rt_base_addr":4294967280)");
    auto image = boost::make_shared<ProgData>(true, 1);
    image->addSegment(0, Bytes(32, 1));
    EXPECT_FALSE(top.setProgData(image));
    EXPECT_EQ(top.getMessage(), "Unable to process binary data");

    // A sparse runtime whose gap would have to be filled with gigabytes.
    XblC29Loader sparse;
    configure(sparse, Regions::None, R"("mode":"hsmrt")");
    auto wide = boost::make_shared<ProgData>(true, 1);
    wide->addSegment(0, Bytes(4, 1));
    // The span is almost 2 GiB for 8 bytes of data, so it has to be refused before the fill is
    // allocated.
    wide->addSegment(0x7FFFFFF0, Bytes(4, 2));
    EXPECT_FALSE(sparse.setProgData(wide));
    EXPECT_EQ(sparse.getMessage(), "Unable to process binary data");

    // A later image starts from empty sequences again.
    XblC29Loader again;
    configure(again, Regions::None, R"("mode":"hsmrt")");
    auto small = boost::make_shared<ProgData>(true, 1);
    small->addSegment(0x100, Bytes(40, 3));
    ASSERT_TRUE(again.setProgData(small));
    auto other = boost::make_shared<ProgData>(true, 1);
    other->addSegment(0x100, Bytes(8, 4));
    // The same loader is used again on purpose. The first image left blocks at 0 and 0x20, and
    // neither may remain beside the new 8 bytes.
    ASSERT_TRUE(again.setProgData(other));
    EXPECT_EQ(again.payload().blocks, (XblC29Loader::BlockMap{{0, Bytes(8, 4)}}));
}

} // namespace
