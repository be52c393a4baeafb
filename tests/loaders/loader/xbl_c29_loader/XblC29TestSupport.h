#pragma once

#include "image/ImageFileTestUtil.h"
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// C29 chip definitions and srec_cat-made images for the XBL-C29 loader tests.
namespace c29test
{

// Bank 0 (erasable sectors 0..4 after its OTP sector):
//   OTP 0x10000000, S0 CPU1 0x10001000, S1 CPU1_SECCFG 0x10002000 (2 KiB), S2 CPU1 0x10002800 (2 KiB),
//   S3 CPU2_SECCFG 0x10003000 (2 KiB), S4 CPU2 0x10003800 (2 KiB).
// Bank 1: OTP 0x10100000, T0 CPU3 0x10101000, T1 CPU3_SECCFG 0x10102000 (2 KiB).
enum class Regions
{
    Cpu1Cpu2, // CPU1_SECCFG and CPU2_SECCFG
    All,      // CPU1_SECCFG, CPU2_SECCFG and CPU3_SECCFG
    Cpu1Long, // only CPU1_SECCFG, 4 KiB long
    None,     // no SECCFG region
    Cpu1,     // only CPU1_SECCFG
    Cpu1Cpu3, // CPU1_SECCFG and CPU3_SECCFG
};

// An address as srec_cat takes it: "0x" and upper-case hexadecimal digits.
inline std::string hex(std::uint32_t value)
{
    return (boost::format("0x%X") % value).str();
}

constexpr std::uint32_t kCpu1Seccfg = 0x10002000;
constexpr std::uint32_t kCpu2Seccfg = 0x10003000;
constexpr std::uint32_t kCpu3Seccfg = 0x10102000;

inline std::string sector(const std::string& tag, std::uint32_t start, std::uint32_t length, const std::string& domain,
                          bool otp = false)
{
    return (boost::format(R"({"tag":"%1%","range":[%2%,%3%],"domain":"%4%"%5%})") % tag % start % (start + length - 1) %
            domain % (otp ? R"(,"otp":true)" : ""))
        .str();
}

inline std::string chipText(Regions regions, int bankMode = 2)
{
    const bool cpu1 = regions != Regions::None && regions != Regions::Cpu1Long;
    const bool cpu2 = regions == Regions::Cpu1Cpu2 || regions == Regions::All;
    const bool cpu3 = regions == Regions::All || regions == Regions::Cpu1Cpu3;
    std::string bank0 =
        sector("OTP0", 0x10000000, 0x800, "CPU1", true) + "," + sector("S0", 0x10001000, 0x1000, "CPU1");
    if (regions == Regions::Cpu1Long)
        bank0 += "," + sector("S1", kCpu1Seccfg, 0x1000, "CPU1_SECCFG");
    else
        bank0 += "," + sector("S1", kCpu1Seccfg, 0x800, cpu1 ? "CPU1_SECCFG" : "CPU1_DATA") + "," +
                 sector("S2", 0x10002800, 0x800, "CPU1");
    bank0 += "," + sector("S3", kCpu2Seccfg, 0x800, cpu2 ? "CPU2_SECCFG" : "CPU2") + "," +
             sector("S4", 0x10003800, 0x800, "CPU2");
    const std::string bank1 = sector("OTP1", 0x10100000, 0x800, "CPU3", true) + "," +
                              sector("T0", 0x10101000, 0x1000, "CPU3") + "," +
                              sector("T1", kCpu3Seccfg, 0x800, cpu3 ? "CPU3_SECCFG" : "CPU3");
    return (boost::format(R"({"architecture":{"type":"c29","data_width_bytes":1},"memory":{"flash":{"alignment":16,)"
                          R"("block_size":16,"bank_mode":%1%,"banks":[{"tag":"B0","sectors":[%2%]},)"
                          R"({"tag":"B1","sectors":[%3%]}]}}})") %
            bankMode % bank0 % bank1)
        .str();
}

inline std::string chipParameter(Regions regions, int bankMode = 2)
{
    return R"({"chip":)" + chipText(regions, bankMode) + "}";
}

inline std::string settings(const std::string& members)
{
    return R"({"settings":{)" + members + "}}";
}

// A loader (of either XBL-C29 class) with the chip and the settings; fails the test when either is refused.
template <class LoaderT>
void configure(LoaderT& loader, Regions regions, const std::string& settingsMembers,
                      const std::string& globalMembers = "")
{
    ASSERT_TRUE(loader.setParameter("chip", chipParameter(regions))) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("global", R"({"global":{)" + globalMembers + "}}")) << loader.getMessage();
    ASSERT_TRUE(loader.setParameter("settings", settings(settingsMembers))) << loader.getMessage();
}

// Images made by srec_cat and read back through the Intel hex reader.
class Images
{
public:
    // `generators`: srec_cat input arguments (-generate ..., files, -offset ...).
    boost::shared_ptr<ProgData> make(const std::string& generators)
    {
        const auto file = mDirectory / ("image" + std::to_string(mCount++) + ".hex");
        imagetest::run("srec_cat " + generators + " -o " + imagetest::quoted(file) + " -Intel");
        std::string error;
        auto image = ProgData::getFromHexFile(file, true, 1, error);
        EXPECT_TRUE(image) << error;
        return image;
    }

    // srec_cat's bytes of [start, end) of the last image made, as -binary output.
    std::vector<std::uint8_t> bytes(std::uint32_t start, std::uint32_t end, std::uint8_t fill = 0xFF)
    {
        const auto file = mDirectory / ("image" + std::to_string(mCount - 1) + ".hex");
        const std::string out = imagetest::run(
            (boost::format(
                 "srec_cat %1% -Intel -fill 0x%4$02X 0x%2$X 0x%3$X -crop 0x%2$X 0x%3$X -offset -0x%2$X -o - -binary") %
             imagetest::quoted(file) % start % end % unsigned{fill})
                .str());
        return std::vector<std::uint8_t>(out.begin(), out.end());
    }

    // Writes bytes to a file usable as a srec_cat input.
    std::string binary(const std::vector<std::uint8_t>& data)
    {
        const auto file = mDirectory / ("data" + std::to_string(mCount++) + ".bin");
        imagetest::writeFile(file, data);
        return imagetest::quoted(file) + " -Binary";
    }

private:
    imagetest::TemporaryDirectory mDirectory;
    int mCount = 0;
};

} // namespace c29test
