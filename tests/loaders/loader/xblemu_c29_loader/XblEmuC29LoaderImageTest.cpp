/*
 * Checks how the loader turns a program image into its payload, without a device or a running job.
 * Each test builds an image from an srec_cat description, configures a loader and then hands it
 * the image with setProgData, which needs the configuration first. The payload keeps chunks, which
 * carry a name and a type, apart from blocks, which are keyed by address. A refused image makes
 * setProgData return false and leaves the reason in getMessage.
 */
#include "XblEmuC29TestSupport.h"

#include <gmock/gmock.h>

namespace emuc29_image_test {

using c29test::hex;
using c29test::kCpu1Seccfg;
using c29test::Regions;
using testing::ElementsAre;
using Loader_ = XblEmuC29Loader;

// Keeps the order of the chunks, so one matcher can check both how the data was split and where
// each piece ended up.
std::vector<std::size_t> sizesOf(const Loader_::Payload& payload)
{
    std::vector<std::size_t> sizes;
    for (const auto& chunk : payload.chunks)
        sizes.push_back(chunk.size());
    return sizes;
}

TEST(XblEmuC29LoaderImage, OneSeccfgBlockBecomesAPaddedChunkAndLeavesImageAndEraseMask)
{
    c29test::Images images;
    auto image = images.make("-generate 0x10001000 0x10001010 -constant 0x22 -generate " + hex(kCpu1Seccfg) + " " +
                             hex(kCpu1Seccfg + 100) + " -repeat-data 1 2 3");
    // Taken before setProgData, because the loader removes this range from the image, as the size
    // check further down shows.
    const std::vector<std::uint8_t> block = images.bytes(kCpu1Seccfg, kCpu1Seccfg + 100);
    XblEmuC29Loader loader;
    // Three true entries stand for mask 0x7. Clearing bit 1 for the sector of the configuration
    // gives the 0x5 expected below.
    c29test::configure(loader, Regions::Cpu1, "", R"("sector_mask":[[true,true,true]])");
    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();

    const auto& payload = loader.payload();
    ASSERT_EQ(payload.chunks.size(), 1u);
    EXPECT_EQ(payload.chunkNames[0], "SECCFG (CPU1)");
    EXPECT_EQ(payload.chunkTypes[0], Loader_::SecurityConfiguration);
    std::vector<std::uint8_t> expectedChunk = block;
    // The 100 bytes are filled up to 2048 with 0xFF, and byteCount counts the padded length.
    expectedChunk.resize(2048, 0xFF);
    EXPECT_EQ(payload.chunks[0], expectedChunk);
    EXPECT_EQ(payload.byteCount, 2048);
    EXPECT_EQ(loader.parameters().hsmRtBufAddr, 0x200E0000u);
    // Sector S1 holds the configuration: it is no longer erased.
    EXPECT_EQ(loader.parameters().sectorMask, 0x5u);
    // The configuration must not stay behind as ordinary flash data as well, so its range is now
    // empty and only the block at 0x10001000 is left to program.
    EXPECT_EQ(image->getBinaryBlockSize(kCpu1Seccfg, 2048), 0u);
    ASSERT_EQ(payload.blocks.size(), 1u);
    EXPECT_EQ(payload.blocks.begin()->first, 0x10001000u);
}

// The image holds the configuration of CPU1 only, while the chip is set up for CPU1 and CPU3, so
// the whole image is refused.
TEST(XblEmuC29LoaderImage, SeccfgBlocksMustComeTogether)
{
    c29test::Images images;
    auto image = images.make("-generate " + hex(kCpu1Seccfg) + " " + hex(kCpu1Seccfg + 100) + " -constant 7");
    XblEmuC29Loader loader;
    c29test::configure(loader, Regions::Cpu1Cpu3, "");
    EXPECT_FALSE(loader.setProgData(image));
    EXPECT_EQ(loader.getMessage(), "The CPU1+CPU3 security configurations must be programmed together.");
}

TEST(XblEmuC29LoaderImage, CodeProvisioningChunksInBlockOrderWithTheSeccfgLast)
{
    c29test::Images images;
    auto image = images.make(
        "-generate 0x1000 0x1010 -constant 0xC1 -generate 0x2000 0x2020 -constant 0xD1 "
        "-generate 0x3000 0x3010 -constant 0xC2 -generate 0x100000 0x109C40 -repeat-data 1 2 3 4 5 "
        "-generate 0x4000 0x4010 -constant 0xC3 -generate 0x5000 0x5010 -constant 0xD3 "
        "-generate 0x6000 0x6010 -constant 0xC4 -generate 0x7000 0x7010 -constant 0xD4 "
        "-generate 0x8000 0x8064 -constant 0xC5 -generate 0x200000 0x200800 -constant 0xD5");
    XblEmuC29Loader loader;
    // Each list holds address and length pairs in decimal, certificate first: HSM has 16 bytes at
    // 0x1000 and 32 at 0x2000. Z points at 0x9000 and 0xA000, which the image does not contain,
    // and SHORT has three numbers instead of four; neither yields a chunk. APP is written first
    // here yet comes after CPU3 in the payload.
    c29test::configure(loader, Regions::Cpu1,
                       R"("mode":"cp","certified_blocks":{"APP":[24576,16,28672,16],"CPU3":[16384,16,20480,16],)"
                       R"("CPU1":[12288,16,1048576,40000],"HSM":[4096,16,8192,32],"Z":[36864,16,40960,16],)"
                       R"("SHORT":[1,2,3],"CPU1_SECCFG":[32768,100,2097152,2048]})");
    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
    const auto& payload = loader.payload();
    EXPECT_THAT(payload.chunkNames,
                ElementsAre("HSM", "HSM", "CPU1", "CPU1", "CPU1", "CPU1", "CPU3", "CPU3", "APP", "APP", "SECCFG (CPU1)"));
    using T = Loader_::PayloadChunkType;
    EXPECT_THAT(payload.chunkTypes,
                ElementsAre(T::Certificate, T::Data, T::Certificate, T::Data, T::Data, T::Data, T::Certificate, T::Data,
                            T::Certificate, T::Data, T::SecurityConfiguration));
    // The 40000 bytes of CPU1 are split into 16384 + 16384 + 7232. The last chunk is the
    // certificate padded to 2048 bytes plus the 2048 bytes of the configuration.
    EXPECT_THAT(sizesOf(payload), ElementsAre(16, 32, 16, 16384, 16384, 7232, 16, 16, 16, 16, 4096));
    // The four 16-byte certificates are left out of the count; the security configuration counts
    // with its padded certificate.
    EXPECT_EQ(payload.byteCount, 32 + 40000 + 16 + 16 + 4096);
    // The certificate padded with zeros to 2048 bytes, then the configuration image.
    const auto& seccfg = payload.chunks.back();
    // The certificate is 100 bytes long, so index 99 is its last byte, 100 the first of the
    // padding and 2048 the first of the configuration.
    EXPECT_EQ(seccfg[99], 0xC5);
    EXPECT_EQ(seccfg[100], 0x00);
    EXPECT_EQ(seccfg[2048], 0xD5);
    EXPECT_TRUE(payload.blocks.empty());
}

// The addresses in the image do not matter here, only the configured base: 537001984 is 0x20020000
// and 537067520 is 0x20030000. The lowest byte of the image lands on that address.
TEST(XblEmuC29LoaderImage, RuntimeAndKeyImagesArePlacedAtTheirAddresses)
{
    c29test::Images images;
    auto runtime = images.make("-generate 0x100 0x110 -constant 0xAA -generate 0x120 0x130 -constant 0xBB");
    XblEmuC29Loader hsmrt;
    c29test::configure(hsmrt, Regions::None, R"("mode":"hsmrt","hsm_rt_base_addr":537001984)");
    ASSERT_TRUE(hsmrt.setProgData(runtime)) << hsmrt.getMessage();
    ASSERT_FALSE(hsmrt.payload().blocks.empty());
    EXPECT_EQ(hsmrt.payload().blocks.begin()->first, 0x20020000u);
    // The blocks are joined so that the checks hold however the loader divides the image. The
    // result spans 0x100 to 0x130, with the hole from 0x110 to 0x120 filled with zeros.
    std::vector<std::uint8_t> placed;
    for (const auto& [address, bytes] : hsmrt.payload().blocks)
        placed.insert(placed.end(), bytes.begin(), bytes.end());
    ASSERT_EQ(placed.size(), 0x30u);
    EXPECT_EQ(placed[0x10], 0x00);
    EXPECT_EQ(placed[0x20], 0xBB);

    auto keys = images.make("-generate 0x40 0x45 -repeat-data 9 8 7 6 5");
    XblEmuC29Loader kp;
    c29test::configure(kp, Regions::None, R"("mode":"kp","hsm_rt_buf_addr":537067520)");
    ASSERT_TRUE(kp.setProgData(keys)) << kp.getMessage();
    EXPECT_EQ(kp.payload().byteCount, 5);
    ASSERT_EQ(kp.payload().blocks.size(), 1u);
    EXPECT_EQ(kp.payload().blocks.begin()->first, 0x20030000u);
    EXPECT_EQ(kp.payload().blocks.begin()->second, (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));
}

// A length above 65535 would reach the device cut to its low 16 bits.
TEST(XblEmuC29LoaderImage, TransfersOverSixteenBitsAreRefused)
{
    c29test::Images images;
    // 0x11170 is 70000, whose low 16 bits are only 4464.
    auto keys = images.make("-generate 0x0 0x11170 -constant 1");
    XblEmuC29Loader kp;
    c29test::configure(kp, Regions::None, R"("mode":"kp","hsm_rt_buf_addr":537067520)");
    EXPECT_FALSE(kp.setProgData(keys));
    EXPECT_EQ(kp.getMessage(), "The key data is too long: 70000 bytes, at most 65535 fit one transfer.");

    auto certificate = images.make("-generate 0x0 0x11170 -constant 1 -generate 0x20000 0x20010 -constant 2");
    XblEmuC29Loader cp;
    // The pair 0, 70000 is the certificate and 131072, 16 the data at 0x20000, so it is the
    // certificate that exceeds the limit.
    c29test::configure(cp, Regions::None, R"("mode":"cp","certified_blocks":{"HSM":[0,70000,131072,16]})");
    EXPECT_FALSE(cp.setProgData(certificate));
    EXPECT_EQ(cp.getMessage(), "The HSM block is too long: 70000 bytes, at most 65535 fit one transfer.");
}

} // namespace emuc29_image_test
