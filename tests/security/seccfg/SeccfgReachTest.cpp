// Owners, link extents, the kernel footprint and UART reachability.
#include "SeccfgImageWriter.h"

#include "security/seccfg/TiC29SecurityConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace seccfgtest;
using Config = TiC29SecurityConfig;

namespace {

// Builds one row with inclusive ends. Read is copied from e.write because the parameter has
// already been moved from.
SecurityAprEntry entry(uint32_t start, uint32_t end, int owner, bool code, std::vector<int> write)
{
    SecurityAprEntry e;
    e.start = start;
    e.end = end;
    e.owner_link = owner;
    e.code_region = code;
    e.write = std::move(write);
    e.read = e.write;
    return e;
}

// The position in the list becomes the row index, so the order of the entries is the table order.
// The count is taken before the list is moved into the map.
SecurityAprMap mapOf(std::vector<SecurityAprEntry> entries)
{
    SecurityAprMap map;
    map.core = "CPU1";
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].index = static_cast<int>(i);
    map.apr_active = static_cast<int>(entries.size());
    map.aprs = std::move(entries);
    return map;
}

struct ExtentResult
{
    bool ok;
    std::string reason;
};

// The reason starts as "untouched", so a test can tell that a successful check leaves the caller's
// text alone.
ExtentResult extent(const SecurityAprMap& map, int link, uint32_t start, uint32_t end, bool execute,
                    const std::string& name = "buffer")
{
    const Config config;
    std::string reason = "untouched";
    const bool ok = config.checkLinkExtent(map, link, start, end, execute, name, reason);
    return {ok, reason};
}

} // namespace

// The walk checks the first row in table order that covers the address, then goes on behind that
// row's end until the extent is covered. For LINK3 from 0x20000800 row 0 passes, then row 1 at
// 0x20001000 refuses, although row 3 would grant the write: an earlier row wins. For LINK1 up to
// 0x20003FFF rows 0 and 1 pass, and the gap at 0x20002000 is named.
TEST(SeccfgExtents, LinkExtentWalksConsecutiveRowsAndNamesTheRowThatRefuses)
{
    const SecurityAprMap map = mapOf({
        entry(0x20000000, 0x20000FFF, 1, false, {1, 3}),
        entry(0x20001000, 0x20001FFF, 1, false, {1}),
        entry(0x20003000, 0x20003FFF, 1, false, {1, 3}),
        entry(0x20000000, 0x20001FFF, 3, false, {2, 3}), // later in table order: never consulted first
    });
    struct Case
    {
        int link;
        uint32_t start, end;
        bool ok;
        const char* reason;
    };
    const Case cases[] = {
        {3, 0x20000800, 0x20001800, false, "LINK3 has no write on 0x20001000-0x20001FFF (buffer)"},
        {1, 0x20000800, 0x20001800, true, "untouched"},
        {3, 0x20000000, 0x20000FFF, true, "untouched"},
        {1, 0x20000000, 0x20003FFF, false, "no APR covers 0x20002000 (buffer)"},
        {1, 0x1FFFF000, 0x20000FFF, false, "no APR covers 0x1FFFF000 (buffer)"},
        {3, 0x20003000, 0x20003000, true, "untouched"},
        {2, 0x20003000, 0x20003000, false, "LINK2 has no write on 0x20003000-0x20003FFF (buffer)"},
    };
    for (const auto& c : cases)
    {
        // Execute is off, so only write access decides. Equal start and end, as in the last two
        // cases, mean a single address, not an empty range.
        const ExtentResult result = extent(map, c.link, c.start, c.end, false);
        EXPECT_EQ(result.ok, c.ok) << c.reason;
        EXPECT_EQ(result.reason, c.reason);
    }
}

// Write access is not enough to execute: in the first row LINK1 may write, but LINK2 owns the
// code. The message gives the bounds of the refusing row, 0x10000000-0x10007FFF, not those of the
// request.
TEST(SeccfgExtents, ExecuteNeedsACodeRegionOwnedByTheLink)
{
    const SecurityAprMap map = mapOf({
        entry(0x10000000, 0x10007FFF, 2, true, {1, 2}),
        entry(0x10008000, 0x1000FFFF, 1, false, {1}),
        entry(0x10010000, 0x10017FFF, 1, true, {1}),
    });
    EXPECT_EQ(extent(map, 1, 0x10000000, 0x10000FFF, true, "kernel code").reason,
              "LINK1 cannot execute 0x10000000-0x10007FFF (kernel code; the row is owned by LINK2 as a code region)");
    EXPECT_EQ(extent(map, 1, 0x10008000, 0x10008FFF, true, "kernel code").reason,
              "LINK1 cannot execute 0x10008000-0x1000FFFF (kernel code; the row is owned by LINK1 and is not a code "
              "region)");
    EXPECT_TRUE(extent(map, 1, 0x10010000, 0x10017FFF, true).ok);
    EXPECT_TRUE(extent(map, 2, 0x10000000, 0x10007FFF, true).ok);
    // The same data row that refused execution passes as soon as only write access is asked for.
    EXPECT_TRUE(extent(map, 1, 0x10008000, 0x10008FFF, false).ok);
}

// The code region lies inside the RAMOPEN window and has no row, while the data region lies
// outside it and has one. So the flag alone decides whether LINK1 passes, and LINK2 still fails on
// the data region with the window skipped.
TEST(SeccfgExtents, KernelFootprintSkipsTheRamOpenWindowOnlyWhenTold)
{
    Config config;
    config.flasherFootprint.regions = {{"kernel code", 0x20000000, 0x20000FFF, true},
                                       {"kernel data", 0x20010000, 0x20010FFF, false}};
    config.flasherFootprint.peripherals = {{"flash controller", 0x30000000, 0x300000FF}};
    config.flasherFootprint.ramopen_start = 0x20000000;
    config.flasherFootprint.ramopen_end = 0x20007FFF;
    const SecurityAprMap map = mapOf({
        entry(0x20010000, 0x20010FFF, 1, false, {1}),
        entry(0x30000000, 0x30000FFF, 1, false, {1}),
    });
    std::string reason;
    EXPECT_FALSE(config.checkKernelFootprint(map, 1, false, reason));
    EXPECT_EQ(reason, "no APR covers 0x20000000 (kernel code)");
    // A successful check does not write the reason, so the old text has to be cleared before the
    // comparison with an empty string.
    reason.clear();
    EXPECT_TRUE(config.checkKernelFootprint(map, 1, true, reason));
    EXPECT_EQ(reason, "");
    EXPECT_FALSE(config.checkKernelFootprint(map, 2, true, reason));
    EXPECT_EQ(reason, "LINK2 has no write on 0x20010000-0x20010FFF (kernel data)");

    // A region reaching past the window is checked in full; a peripheral is never executed.
    config.flasherFootprint.regions[0].end = 0x20008FFF;
    EXPECT_FALSE(config.checkKernelFootprint(map, 1, true, reason));
    EXPECT_EQ(reason, "no APR covers 0x20000000 (kernel code)");
    // Without regions the peripherals are still checked: the flash controller passes by its row,
    // and the added one has none.
    config.flasherFootprint.regions.clear();
    config.flasherFootprint.peripherals.push_back({"spare", 0x40000000, 0x40000003});
    EXPECT_FALSE(config.checkKernelFootprint(map, 1, false, reason));
    EXPECT_EQ(reason, "no APR covers 0x40000000 (spare)");
}

// The link is the owner of the code row that covers an executable footprint region. When there is
// none the answer is LINK1, and the flag tells the caller that it was assumed.
TEST(SeccfgExtents, KernelExecuteLinkDefaultsToLink1)
{
    Config config;
    const SecurityAprMap map = mapOf({
        entry(0x20000000, 0x20007FFF, 4, false, {4}),
        entry(0x20000000, 0x20007FFF, 3, true, {3}),
        entry(0x20008000, 0x2000FFFF, 5, true, {5}),
    });
    bool defaulted = false;
    EXPECT_EQ(config.kernelExecuteLink(map, defaulted), 1);
    EXPECT_TRUE(defaulted);

    // Only the last region settles the link. The data region is not executable, although a LINK5
    // code row covers it, and the second region has no row. At 0x20001000 the LINK4 row comes
    // first but is no code region, so LINK3 is found.
    config.flasherFootprint.regions = {{"data", 0x20008000, 0x20008FFF, false},
                                       {"outside", 0x50000000, 0x50000FFF, true},
                                       {"code", 0x20001000, 0x20001FFF, true}};
    EXPECT_EQ(config.kernelExecuteLink(map, defaulted), 3);
    // The flag was true from the first call, so this shows that it is reset and not merely set.
    EXPECT_FALSE(defaulted);

    // Drops the region that settled the link, which brings back the assumption.
    config.flasherFootprint.regions.resize(2);
    EXPECT_EQ(config.kernelExecuteLink(map, defaulted), 1);
    EXPECT_TRUE(defaulted);
}

// The boot key at 0x7AB decides first: 0xFF and 0x00 reach UART by default, 0x5A consults the
// eight boot definitions from 0x7C8, and another key gives no UART. The emulation-boot flag must
// not influence the answer.
TEST(SeccfgReach, UartBootReachability)
{
    struct Case
    {
        const char* name;
        size_t length;
        uint8_t key;
        std::vector<uint8_t> bootdef;
        bool emu;
        bool reachable;
    };
    const std::vector<uint8_t> none(8, 0x03);
    // The lengths sit on field edges: 1963 is 0x7AB, so the key itself is missing, and 1964 just
    // includes it. 1999 is 0x7CF, so the last of the eight boot definitions is cut off.
    const Case cases[] = {
        {"too short for the key", 1963, 0xFF, none, true, false},
        {"ROM default", 1964, 0xFF, none, false, true},
        {"tool default", 2048, 0x00, none, false, true},
        {"custom, BOOTDEF cut", 1999, 0x5A, {0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21}, false, false},
        {"custom, 0x01", 2048, 0x5A, {0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x01}, false, true},
        {"custom, 0x81", 2048, 0x5A, {0x81, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}, false, true},
        {"custom, 0x61", 2048, 0x5A, {0x03, 0x03, 0x03, 0x61, 0x03, 0x03, 0x03, 0x03}, false, true},
        {"custom, 0xA1 is not UART", 2048, 0x5A, {0xA1, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}, false, false},
        {"custom, none; emulation boot does not count", 2048, 0x5A, none, true, false},
        {"other key", 2048, 0x3C, {0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21}, true, false},
    };
    for (const auto& c : cases)
    {
        SeccfgImageWriter w = templateImage();
        w.set8(0x7AB, c.key).set8(0x7B1, c.emu ? 1 : 0);
        for (size_t i = 0; i < 8; ++i)
            w.set8(0x7C8 + i, c.bootdef[i]);
        // Cut only after the fields are written, because the writer refuses offsets outside its
        // buffer. The CRC is left stale, which must not affect the answer.
        const Bytes image(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_EQ(Config::isUartBootReachable(image), c.reachable) << c.name;
    }
}

// In an owner word the top digit holds the enable state, the next the CPU and the low byte the
// link: 0xC101 is enabled, CPU1, LINK1, and CPU 0 in 0xC002 is the HSM. 0x3101 has the same owner
// as 0xC101 but is disabled.
TEST(SeccfgReach, OwnersAndTheirTexts)
{
    Config config;
    EXPECT_TRUE(config.isReachableMode3Owner(0xC101));
    EXPECT_TRUE(config.isReachableMode3Owner(0xC002));
    EXPECT_FALSE(config.isReachableMode3Owner(0x3101));
    EXPECT_FALSE(config.isReachableMode3Owner(0xC201));
    EXPECT_EQ(config.reachableOwnersText(),
              "0xc101: update enabled, owner CPU1 / LINK1, or 0xc002: update enabled, owner CPU-HSM / LINK2");
    // On an HS-FS device the HSM owner drops out, from the check and from the text offered to the
    // user alike.
    config.hsFsDevice = true;
    EXPECT_TRUE(config.isReachableMode3Owner(0xC101));
    EXPECT_FALSE(config.isReachableMode3Owner(0xC002));
    EXPECT_EQ(config.reachableOwnersText(), "0xc101: update enabled, owner CPU1 / LINK1");

    // Nothing has been loaded yet, so the owner reads as 0 and does not count as the HSM.
    EXPECT_EQ(config.seccfgUpdateOwner(), 0);
    EXPECT_FALSE(config.hasHsmSeccfgOwner());
    const Bytes hsm = templateImage().set16(0x6BE, 0xC002).bytes;
    // The owner word at 0x6BE ends at 1728. One byte less, as in the second load, and the owner is
    // 0: neither half a word nor the value of the previous image.
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU2, Bytes(hsm.begin(), hsm.begin() + 1728)));
    EXPECT_EQ(config.seccfgUpdateOwner(), 0xC002);
    EXPECT_TRUE(config.hasHsmSeccfgOwner());
    ASSERT_TRUE(config.loadSecurityConfig(TI_CERT_SECCFG_CPU1, Bytes(hsm.begin(), hsm.begin() + 1727)));
    EXPECT_EQ(config.seccfgUpdateOwner(), 0);
    EXPECT_FALSE(config.hasHsmSeccfgOwner());
}

TEST(SeccfgReach, TextHelpers)
{
    EXPECT_EQ(extentText(0x2000, 0xFFFFFFFF), "0x00002000-0xFFFFFFFF");
    EXPECT_EQ(hexByteText(0x0A), "0A");
    EXPECT_EQ(Config::describeSsuMode(0x03), "SSU Mode 3 (0x03) - Production");
    // 0x33 has the bits of 0x03 among others and is still unknown, so a mode is matched as a whole
    // value.
    EXPECT_EQ(Config::describeSsuMode(0x33), "Invalid/Unknown");
    EXPECT_EQ(Config::describeDebugMode(5), "Reserved (0x5)");
}
