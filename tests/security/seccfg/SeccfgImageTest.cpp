// Loading, raw reads, the image CRC and the presence test.
#include "SeccfgImageWriter.h"

#include "security/seccfg/TiC29SecurityConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;

namespace {

// Half-open byte ranges. They leave out the password slots from 0x6C0 and the four bytes at 0x7F4,
// where the CRC itself is stored and which it therefore cannot cover.
const Config::Regions IMAGE_REGIONS = {{0x000, 0x6C0}, {0x7A0, 0x7F4}, {0x7F8, 0x800}};

// Debian python3's zlib.crc32 of each byte string, the outside oracle of the CRC (one interpreter for all).
std::vector<uint32_t> zlibCrc32(const std::vector<Bytes>& inputs)
{
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("seccfg-crc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // One interpreter run prints one decimal number per argument, in argument order, so line i of
    // its output belongs to input i.
    std::string command = "/usr/bin/python3 -c 'import sys,zlib\nfor p in sys.argv[1:]: print(zlib.crc32(open(p,\"rb\").read()))'";
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        const auto path = dir / std::to_string(i);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
        command += " " + path.string();
    }
    std::vector<uint32_t> values;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        unsigned long value = 0;
        // Ends at the end of the output or at the first text that is not a number, for example
        // when the interpreter fails to start.
        while (std::fscanf(pipe, "%lu", &value) == 1)
            values.push_back(static_cast<uint32_t>(value));
        ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(values.size(), inputs.size());
    // Pads with zeros after the failure has been recorded, so callers can index the result even
    // when the interpreter gave too few values.
    values.resize(inputs.size());
    return values;
}

// Joins the bytes the image CRC covers, clipped at the end of the image, so that a plain CRC over
// one buffer can be compared with the CRC over separate regions.
Bytes concatenatedRegions(const Bytes& image)
{
    Bytes joined;
    for (const auto& [start, end] : IMAGE_REGIONS)
        for (size_t i = start; i < end && i < image.size(); ++i)
            joined.push_back(image[i]);
    return joined;
}

} // namespace

// 0xCBF43926 is the published check value of CRC-32 for the digits 1 to 9. The two table entries
// pin the table to the reflected polynomial 0xEDB88320.
TEST(SeccfgCrc, CheckValueOfTheStandardCrc)
{
    const std::string digits = "123456789";
    EXPECT_EQ(Config::calculateCrc32(Bytes(digits.begin(), digits.end()), {{0, 9}}), 0xCBF43926u);
    EXPECT_EQ(Config::CRC32_TABLE[1], 0x77073096u);
    EXPECT_EQ(Config::CRC32_TABLE[255], 0x2D02EF8Du);
}

// Agreement with zlib over the joined bytes shows that the CRC state runs on from one region to
// the next instead of restarting. The bitwise CRC is a second check, and it is the one the image
// writer stores.
TEST(SeccfgCrc, ImageRegionsMatchZlibOverTheConcatenatedRegions)
{
    std::mt19937 random(56);
    std::vector<Bytes> images = {templateImage().bytes, mode3Image().bytes};
    Bytes noise(2048);
    for (auto& byte : noise)
        byte = static_cast<uint8_t>(random());
    images.push_back(noise);
    std::vector<Bytes> joined;
    for (const auto& image : images)
        joined.push_back(concatenatedRegions(image));
    const std::vector<uint32_t> oracle = zlibCrc32(joined);
    for (size_t i = 0; i < images.size(); ++i)
    {
        const uint32_t crc = Config::calculateCrc32(images[i], IMAGE_REGIONS);
        EXPECT_EQ(crc, oracle[i]);
        EXPECT_EQ(crc, bitwiseImageCrc(images[i]));
    }
}

// A region that reaches past the data is cut, not refused: for 2047 bytes {0, 5000} must hash the
// same bytes as {0, 2047}, and the last image region shrinks from 8 bytes to 7.
TEST(SeccfgCrc, RegionsStopAtTheEndOfTheDataAndAnEmptyListGivesZero)
{
    const Bytes image = templateImage().bytes;
    const Bytes short2047(image.begin(), image.end() - 1);
    EXPECT_EQ(Config::calculateCrc32(short2047, IMAGE_REGIONS), zlibCrc32({concatenatedRegions(short2047)})[0]);
    EXPECT_EQ(Config::calculateCrc32(short2047, {{0, 5000}}), Config::calculateCrc32(short2047, {{0, 2047}}));
    EXPECT_EQ(Config::calculateCrc32(image, {}), 0u);
    EXPECT_EQ(Config::calculateCrc32({}, {{0, 10}}), 0u); // nothing hashed: 0xFFFFFFFF inverted
}

TEST(SeccfgImage, Read32IsLittleEndianAndZeroPastTheEnd)
{
    const Bytes data = {0x78, 0x56, 0x34, 0x12, 0xAA};
    EXPECT_EQ(Config::read32(data, 0), 0x12345678u);
    // Offset 1 takes bytes 56 34 12 AA, the last four there are, so it gives 0xAA123456. Offset 2
    // would need a sixth byte and reads zero, not a partial word.
    EXPECT_EQ(Config::read32(data, 1), 0xAA123456u);
    EXPECT_EQ(Config::read32(data, 2), 0u);
    // SIZE_MAX - 1 plus 4 wraps round to 2, so a bounds test written as offset + 4 <= size would
    // wrongly pass here.
    EXPECT_EQ(Config::read32(data, SIZE_MAX - 1), 0u);
}

TEST(SeccfgImage, A2047ByteImageLoadsAndOnlyItsCutLastWordReadsZero)
{
    const SeccfgImageWriter whole = templateImage();
    Bytes image = whole.bytes;
    image.pop_back();
    const Config config = loaded(TI_CERT_SECCFG_CPU1, image);
    EXPECT_EQ(config.image.size(), 2047u);
    EXPECT_EQ(Config::read32(config.image, Config::SECCFG_CRC), whole.crc()); // bytes 2036..2039 are there
    EXPECT_EQ(Config::read32(config.image, 0x7FC), 0u);                       // byte 2047 is not
    // Bytes 0x7FB to 0x7FE are 00 01 00 00: the top byte of the mode word, then the 1 stored at
    // 0x7FC. This is the last complete word of the cut image.
    EXPECT_EQ(Config::read32(config.image, 0x7FB), 0x00000100u);
    EXPECT_EQ(config.getSsuMode(), 0x30u); // the mode word ends at 2044
}

// The status words lie at 0x7B8 and 0x7BC, so the second ends at 0x7C0, which is 1984. The loop
// spoils the first byte of one and the last byte of the other, so a partial comparison would be
// noticed.
TEST(SeccfgImage, PresenceNeeds1984BytesAndBothStatusWords)
{
    const Bytes image = templateImage().bytes;
    EXPECT_TRUE(Config::isSecurityConfigPresent(Bytes(image.begin(), image.begin() + 1984)));
    EXPECT_FALSE(Config::isSecurityConfigPresent(Bytes(image.begin(), image.begin() + 1983)));
    EXPECT_TRUE(Config::isSecurityConfigPresent(image));
    for (size_t offset : {0x7B8, 0x7BF})
    {
        Bytes erased = image;
        erased[offset] = 0xFF;
        EXPECT_FALSE(Config::isSecurityConfigPresent(erased)) << offset;
    }
    EXPECT_FALSE(Config::isSecurityConfigPresent({}));
}

TEST(SeccfgImage, SsuModeOnlyFromACpu1Image)
{
    auto image = templateImage().set32(0x7F8, 0x03).bytes;
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, image).getSsuMode(), 0x03u);
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU2, image).getSsuMode(), 0u);
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU3, image).getSsuMode(), 0u);
    // 2043 bytes lack the top byte of the mode word at 0x7F8 to 0x7FB, so even a CPU1 image
    // reports 0.
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, Bytes(image.begin(), image.begin() + 2043)).getSsuMode(), 0u);
    EXPECT_EQ(Config().getSsuMode(), 0u);
}

TEST(SeccfgImage, CpuLabelFollowsTheCertificateType)
{
    const Bytes image = templateImage().bytes;
    EXPECT_EQ(Config().getCpuLabel(), "UNKNOWN");
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU1, image).getCpuLabel(), "CPU1");
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU2, image).getCpuLabel(), "CPU2");
    EXPECT_EQ(loaded(TI_CERT_SECCFG_CPU3, image).getCpuLabel(), "CPU3");
}

// A refused load must change neither the image nor the type. The cases share one object, so a
// half-finished overwrite by any of them shows up in the comparisons.
TEST(SeccfgImage, AFailedLoadKeepsThePreviousImage)
{
    const Bytes first = templateImage().bytes;
    Config config = loaded(TI_CERT_SECCFG_CPU2, first);
    struct Case
    {
        TiCertificateType type;
        Bytes data;
        const char* message;
    };
    const Case cases[] = {
        {TI_CERT_SECCFG_CPU1, {}, "CPU security config data is empty"},
        {static_cast<TiCertificateType>(4), mode3Image().bytes, "Invalid certificate type for security configuration"},
        {TI_CERT_SBL_APPLICATION, mode3Image().bytes, "Invalid certificate type for security configuration"},
    };
    for (const auto& c : cases)
    {
        EXPECT_FALSE(config.loadSecurityConfig(c.type, c.data));
        EXPECT_EQ(config.lastError, c.message);
        EXPECT_EQ(config.image, first);
        EXPECT_EQ(config.certificateType, TI_CERT_SECCFG_CPU2);
    }
    // A successful load replaces both and clears the error.
    EXPECT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU3, Bytes{1, 2, 3}));
    // Three bytes are enough to load: the length is not judged here but by validateSecurityConfig,
    // which reports a wrong size.
    EXPECT_EQ(config.lastError, "");
    EXPECT_EQ(config.image, (Bytes{1, 2, 3}));
    EXPECT_EQ(config.getCpuLabel(), "CPU3");
}

// Bit 0 of both address words is set here, and the masks must drop it. Start 0x10000000 and end
// 0x10007FFF, both inclusive, make 0x8000 bytes, the 32KB in the summary.
TEST(SeccfgImage, ALockedAndCommitted32KbRow)
{
    const Bytes image = templateImage().row(0, 0x10000001, 0x10007001, 0x4, 0x0001).fixCrc().bytes;
    EXPECT_EQ(Config::read32(image, 0) & Config::APR_START_MASK, 0x10000000u);
    EXPECT_EQ(Config::read32(image, 4) | Config::APR_END_MASK, 0x10007FFFu);
    EXPECT_EQ(Config::read32(image, 0) & 1u, 1u);
    EXPECT_EQ(Config::read32(image, 4) & 1u, 1u);
    const Config config = loaded(TI_CERT_SECCFG_CPU1, image);
    // The template disables the other rows, so exactly one of the 64 counts as active.
    EXPECT_EQ(config.getAccessProtectionSummary(),
              "Access Protection Rules (APR) Summary:\n  CPU1: 1/64 APRs active (32KB protected)\n");
}
