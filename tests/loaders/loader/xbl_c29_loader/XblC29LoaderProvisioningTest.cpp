/*
 * Checks how setProgData() turns certified blocks into payload chunks. A CertifiedBlock feeds both
 * sides of a test: certifiedBlocks() writes it into the settings and generators() writes the bytes
 * it names into the image, so a test can make the two disagree. The loader is configured before it
 * gets the image, since the settings tell it which ranges to take. The order, splitting and
 * padding of the chunks are then read from payload(), and the reason for a refusal from
 * getMessage().
 */
#include "XblC29TestSupport.h"
#include "support/MemoryBoundChild.h"

using namespace c29test;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// The range ends before start + length. Its bytes repeat in groups of four, led by address bits 12
// to 19, so that blocks on different 4 KiB pages differ: 0x31000 gives 49 7 11 13. The trailing
// space lets the results be joined into one command.
std::string generateBlock(std::uint32_t start, std::uint32_t length)
{
    return "-generate " + hex(start) + " " + hex(start + length) + " -repeat-data " +
           std::to_string((start >> 12) & 0xFF) + " 7 11 13 ";
}

// One certified block: certificate and data ranges, and what the image holds of each.
struct CertifiedBlock
{
    std::string name;
    std::uint32_t certificate;
    std::uint32_t certificateLength;
    std::uint32_t data;
    std::uint32_t dataLength;
};

const CertifiedBlock kHsm{"HSM", 0x00000, 0x100, 0x01000, 0x200};
// 40000 bytes of data are 2 * 16384 + 7232, so this block needs three data chunks.
const CertifiedBlock kCpu1{"CPU1", 0x10000, 0x80, 0x20000, 40000};
const CertifiedBlock kCpu2{"CPU2", 0x30000, 0x40, 0x31000, 0x100};
const CertifiedBlock kZed{"ZED", 0x40000, 0x20, 0x41000, 0x10};
const CertifiedBlock kCpu1SeccfgBlock{"CPU1_SECCFG", 0x50000, 100, 0x51000, 0x800};
const CertifiedBlock kCpu2SeccfgBlock{"CPU2_SECCFG", 0x60000, 0x800, 0x61000, 0x800};

// Each list holds certificate start, certificate length, data start and data length: HSM becomes
// "HSM":[0,256,4096,512]. The text ends with the brace that closes certified_blocks, and the
// refusal test relies on this to add raw members.
std::string certifiedBlocks(const std::vector<CertifiedBlock>& blocks)
{
    std::string text;
    for (const auto& b : blocks)
        text += (text.empty() ? "" : ",") + (boost::format(R"("%1%":[%2%,%3%,%4%,%5%])") % b.name % b.certificate %
                                             b.certificateLength % b.data % b.dataLength)
                                                .str();
    return R"("mode":"cp","certified_blocks":{)" + text + "}";
}

std::string generators(const std::vector<CertifiedBlock>& blocks)
{
    std::string text;
    for (const auto& b : blocks)
        text += generateBlock(b.certificate, b.certificateLength) + generateBlock(b.data, b.dataLength);
    return text;
}

struct Chunk
{
    XblC29Loader::PayloadChunkType type;
    std::string name;
    Bytes bytes;
};

// Joins the three parallel lists of the payload by index. The at() calls throw if there are fewer
// types or names than chunks, which fails the test.
std::vector<Chunk> chunks(const XblC29Loader& loader)
{
    std::vector<Chunk> list;
    const auto& payload = loader.payload();
    for (std::size_t i = 0; i < payload.chunks.size(); ++i)
        list.push_back({payload.chunkTypes.at(i), payload.chunkNames.at(i), payload.chunks[i]});
    return list;
}

TEST(XblC29LoaderProvisioning, BlocksGoOutInOrderWithTheSecurityConfigurationsLast)
{
    Images images;
    const std::vector<CertifiedBlock> blocks = {kHsm, kCpu2, kCpu1, kZed, kCpu1SeccfgBlock, kCpu2SeccfgBlock};
    XblC29Loader loader;
    configure(loader, Regions::Cpu1Cpu2, certifiedBlocks(blocks));
    const auto image = images.make(generators(blocks));
    const auto bytes = [&](std::uint32_t start, std::uint32_t length)
    { return images.bytes(start, start + length, 0x00); };

    ASSERT_TRUE(loader.setProgData(image)) << loader.getMessage();
    const auto list = chunks(loader);
    const Bytes cpu1 = bytes(kCpu1.data, kCpu1.dataLength);
    // Both security configurations travel as one chunk of four 2048-byte parts: the CPU1
    // certificate and configuration, then the same for CPU2, 8192 bytes together.
    Bytes seccfg = bytes(kCpu1SeccfgBlock.certificate, kCpu1SeccfgBlock.certificateLength);
    EXPECT_EQ(seccfg.size(), 100u);
    seccfg.resize(2048, 0x00); // 1948 zeros after the short certificate
    for (const Bytes& part :
         {bytes(kCpu1SeccfgBlock.data, 0x800), bytes(kCpu2SeccfgBlock.certificate, 0x800),
          bytes(kCpu2SeccfgBlock.data, 0x800)})
        seccfg.insert(seccfg.end(), part.begin(), part.end());

    using T = XblC29Loader::PayloadChunkType;
    const std::vector<std::pair<T, std::string>> expectedOrder = {
        {T::Certificate, "HSM"},
        {T::Data, "HSM"},
        {T::Certificate, "CPU1"},
        {T::Data, "CPU1"},
        {T::Data, "CPU1"},
        {T::Data, "CPU1"},
        {T::Certificate, "CPU2"},
        {T::Data, "CPU2"},
        {T::Certificate, "ZED"},
        {T::Data, "ZED"},
        {T::SecurityConfiguration, "SECCFG (CPU1+CPU2)"},
    };
    ASSERT_EQ(list.size(), expectedOrder.size());
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ(list[i].type, expectedOrder[i].first) << i;
        EXPECT_EQ(list[i].name, expectedOrder[i].second) << i;
    }
    EXPECT_EQ(list[0].bytes, bytes(kHsm.certificate, kHsm.certificateLength)); // not padded
    EXPECT_EQ(list[1].bytes, bytes(kHsm.data, kHsm.dataLength));
    EXPECT_EQ(list[3].bytes.size(), 16384u);
    EXPECT_EQ(list[4].bytes.size(), 16384u);
    EXPECT_EQ(list[5].bytes.size(), 7232u);
    Bytes joined;
    for (std::size_t i = 3; i <= 5; ++i)
        joined.insert(joined.end(), list[i].bytes.begin(), list[i].bytes.end());
    // Put together, the three pieces must give the block back without a gap or an overlap at the
    // seams.
    EXPECT_EQ(joined, cpu1);
    EXPECT_EQ(list[10].bytes, seccfg);
    // Certificates of the ordinary blocks are not counted, while the security chunk counts in
    // full, certificates included: 512 + 40000 + 256 + 16 + 8192 = 48976.
    EXPECT_EQ(loader.payload().byteCount, static_cast<std::int32_t>(0x200 + 40000 + 0x100 + 0x10 + 8192));
    EXPECT_TRUE(loader.payload().blocks.empty());
    EXPECT_EQ(loader.payload().flashBankMode, 2);
}

TEST(XblC29LoaderProvisioning, RefusalsAndSkippedBlocks)
{
    // This is one byte over the 2048 a security certificate may have. The configuration below is
    // one byte under the 2048 it needs.
    const CertifiedBlock longCertificate{"CPU1_SECCFG", 0x50000, 2049, 0x51000, 0x800};
    const CertifiedBlock shortConfiguration{"CPU2_SECCFG", 0x60000, 0x800, 0x61000, 0x7FF};
    // The image of this row puts its CPU2 data at 0x30040, so the range at 0x38000 finds nothing.
    const CertifiedBlock noData{"CPU2", 0x30000, 0x40, 0x38000, 0x100};
    const CertifiedBlock hugeCertificate{"ZED", 0x100000, 70000, 0x41000, 0x10};
    const struct
    {
        std::string name;
        std::vector<CertifiedBlock> listed;  // in certified_blocks
        std::vector<CertifiedBlock> present; // in the image
        std::string extraBlocks;    // raw certified_blocks members
        std::string message;        // empty: accepted
        // The count shows when a refusal strikes. Faults in the security configurations are found
        // before any chunk is made, so it is 0 even with HSM listed. Missing data is noticed after
        // the CPU2 certificate was appended, which gives 3, but an overlong certificate is refused
        // before it is appended, which gives 2.
        std::size_t chunkCount;
    } cases[] = {
        {"partial set",
         {kHsm, kCpu1SeccfgBlock},
         {kHsm, kCpu1SeccfgBlock},
         "",
         "The CPU1+CPU2 security configurations must be updated together.",
         0},
        {"bad description",
         {kHsm, kCpu2SeccfgBlock},
         {kHsm, kCpu1SeccfgBlock, kCpu2SeccfgBlock},
         R"(,"CPU1_SECCFG":[1,2,3])",
         "Invalid CPU1_SECCFG block description.",
         0},
        {"certificate too long",
         {longCertificate, kCpu2SeccfgBlock},
         {longCertificate, kCpu2SeccfgBlock},
         "",
         "Invalid CPU1_SECCFG certificate.",
         0},
        {"no certificate",
         {kCpu1SeccfgBlock, kCpu2SeccfgBlock},
         {kCpu2SeccfgBlock},
         "",
         "Invalid CPU1_SECCFG certificate.",
         0},
        {"configuration too short",
         {kCpu1SeccfgBlock, shortConfiguration},
         {kCpu1SeccfgBlock, shortConfiguration},
         "",
         "Invalid CPU2_SECCFG configuration image.",
         0},
        {"certificate without data",
         {kHsm, noData},
         {kHsm, CertifiedBlock{"CPU2", 0x30000, 0x40, 0x30040, 0x10}},
         "",
         "Certificate but no data found.",
         3},
        {"certificate beyond one transfer",
         {kHsm, hugeCertificate},
         {kHsm, hugeCertificate},
         "",
         "The ZED block is too long: 70000 bytes, at most 65535 fit one transfer.",
         2},
        // A certificate range without bytes, and a list of other than four numbers, skip the block.
        {"skipped blocks", {kHsm, kCpu2}, {kHsm}, R"(,"CPU3":[1,2,3],"ZONE":[])", "", 2},
    };
    for (const auto& c : cases)
    {
        Images images;
        XblC29Loader loader;
        std::string settingsText = certifiedBlocks(c.listed);
        // The text goes in before the brace that closes certified_blocks. It opens with a comma,
        // so at least one block must be listed.
        settingsText.insert(settingsText.size() - 1, c.extraBlocks);
        configure(loader, Regions::Cpu1Cpu2, settingsText);
        const bool accepted = loader.setProgData(images.make(generators(c.present)));
        EXPECT_EQ(accepted, c.message.empty()) << c.name;
        EXPECT_EQ(loader.getMessage(), c.message) << c.name;
        // Chunks appended before a refusal stay.
        EXPECT_EQ(loader.payload().chunks.size(), c.chunkCount) << c.name;
    }
}

// A certificate range nearly as wide as the address space over a 32-byte certificate: the chunk holds those
// 32 bytes, and nothing the size of the range is allocated. Run in a child under a memory cap.
TEST(XblC29LoaderProvisioning, WideCertificateRangeOverASmallCertificate)
{
    // The data lies below the certificate, so that the range holds the certificate alone.
    const CertifiedBlock zed{"ZED", 0x48000, 0x20, 0x40000, 0x10};
    Images images;
    const auto image = images.make(generators({zed}));
    // 0x48000 + 0xFFF00000 is 0xFFF48000, so the end of the range still fits 32 bits.
    const CertifiedBlock wide{"ZED", zed.certificate, 0xFFF00000, zed.data, zed.dataLength};
    const auto outcome = memorybound::runBounded(
        [&]
        {
            XblC29Loader loader;
            configure(loader, Regions::None, certifiedBlocks({wide}));
            // The reference is bound before the load and read after it: && evaluates setProgData()
            // first, so the sizes are those of the finished payload.
            const auto& chunks = loader.payload().chunks;
            return loader.setProgData(image) && chunks.size() == 2 && chunks[0].size() == zed.certificateLength &&
                   chunks[1].size() == zed.dataLength;
        });
    EXPECT_EQ(outcome, memorybound::Outcome::Held) << memorybound::describe(outcome);
}

// HSM comes first, then the names starting with CPU, then the rest, each group sorted with upper
// case before lower. A name with _SECCFG anywhere in it is left out, as X_SECCFG_Y shows.
TEST(XblC29LoaderProvisioning, SeccfgBlockNamesOrder)
{
    using Names = std::vector<std::string>;
    const struct
    {
        std::set<std::string> input;
        Names expected;
    } cases[] = {
        {{"CPU3", "CPU1", "HSM"}, {"HSM", "CPU1", "CPU3"}},
        {{"CPU2", "CPU1"}, {"CPU1", "CPU2"}},
        {{"CPU1", "CPU1_SECCFG", "ZONE"}, {"CPU1", "ZONE"}},
        {{}, {}},
        {{"b", "A", "HSM_SECCFG", "X_SECCFG_Y", "CPU3"}, {"CPU3", "A", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XblC29Loader::seccfgBlockNames(c.input), c.expected);
}

} // namespace
