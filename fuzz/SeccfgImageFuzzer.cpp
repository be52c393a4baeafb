// C29 security-configuration images in hostile bytes: loading, validation, every check, the reach of links
// and of a kernel footprint over the image's own rows, every report section, the cross-CPU analysis and the
// explanation with its JSON and text reports. Nothing may throw or read outside the image.
#include "security/seccfg/SecurityExplanationReport.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using Config = TiC29SecurityConfig;

// The rows in use, decoded plainly: enough to drive the extent walks over hostile regions.
SecurityAprMap rowsOf(const Config::Bytes& image)
{
    SecurityAprMap map;
    // Only complete 16-byte rows are decoded, at most 64: a 40-byte image gives rows 0 and 1, and
    // its last 8 bytes are left alone because row 2 would need 48.
    for (size_t n = 0; n < 64 && (n + 1) * 16 <= image.size(); ++n)
    {
        const uint32_t word0 = Config::read32(image, n * 16);
        const uint32_t word1 = Config::read32(image, n * 16 + 4);
        const uint32_t access = Config::read32(image, n * 16 + 8);
        const unsigned config = image[n * 16 + 14] | image[n * 16 + 15] << 8;
        // A row whose low four bits are zero, or that has bit 6 set, is left out. `index` keeps
        // the row's place in the image, so it can run ahead of the position in `aprs`.
        if ((config & 0xF) == 0 || (config & 0x40) != 0)
            continue;
        SecurityAprEntry entry;
        entry.index = static_cast<int>(n);
        entry.start = word0 & Config::APR_START_MASK;
        // The mask fills the low bits, which makes the end inclusive. Nothing compares it with the
        // start, so reversed regions also reach the extent walks.
        entry.end = word1 | Config::APR_END_MASK;
        entry.owner_link = static_cast<int>(config & 0xF);
        entry.code_region = (config & 0x80) != 0;
        // Each link has two bits, read in the lower and write in the upper. An access word of 0xD
        // (binary 1101) gives link 0 read only and link 1 both.
        for (int link = 0; link < 16; ++link)
        {
            if (access >> (2 * link) & 1)
                entry.read.push_back(link);
            if (access >> (2 * link) & 2)
                entry.write.push_back(link);
        }
        map.aprs.push_back(entry);
    }
    map.apr_active = static_cast<int>(map.aprs.size());
    return map;
}

// Runs the single checks into a local list that is not judged, then the explanation, and the full
// validation last, where the verdict is held against `errors`.
void exercise(Config& config, uint32_t mode)
{
    const auto& image = config.image;
    Config::Findings findings;
    config.checkAprSettings(image, mode, findings);
    config.checkZoneConfig(image, mode, findings);
    config.checkDebugConfig(image, mode, findings);
    config.checkSeccfgUpdateConfig(image, mode, findings);
    config.checkRamopenLock(image, findings);
    config.checkBootConfig(image, findings);
    config.checkStackConfig(image, findings);
    config.checkLinkConfig(image, findings);
    Config::isUartBootReachable(image);
    Config::isSecurityConfigPresent(image);
    config.hasHsmSeccfgOwner();
    config.getSsuMode();
    // The offsets may lie past a short image, and the last one is always just past its end, so no
    // byte is there to read.
    for (size_t offset : {size_t{0x6C0}, image.size() / 2, image.size()})
        if (Config::getPasswordHex(image, offset).size() > 47)
            abort();

    const SecurityAprMap map = rowsOf(image);
    std::string reason;
    bool defaulted = false;
    const int link = config.kernelExecuteLink(map, defaulted);
    config.checkKernelFootprint(map, link, true, reason);
    config.checkKernelFootprint(map, 1, false, reason);
    config.checkLinkExtent(map, 1, 0, 0xFFFFFFFF, false, "all", reason);

    // The explanation of any bytes: one finding for a wrong size, else both reflash paths.
    SecurityExplanation explanation = config.explainSecurityConfig();
    const bool whole = image.size() == Config::SECCFG_SIZE;
    if (explanation.summary.empty() || (whole ? explanation.reflash_paths.size() != 2 : explanation.does.size() != 1))
        abort();
    const SecurityAprMap own = config.explainAprMap();
    if (own.apr_active != static_cast<int>(own.aprs.size()) || own.apr_active > 64 || own.apr_locked_rows > 64)
        abort();
    // The additions come after the counts above were judged, since they extend the same
    // explanation; the reports below then render the extended one.
    appendAprMapToExplanation(explanation, own, " [again]");
    appendWildcardYields(explanation, {"a", "b"});
    appendGenerationNotes(explanation, {"note"});
    explanation.images.emplace_back(config.getCpuLabel(), imageSha256(image));
    if (!explanationToJson(explanation).IsObject() || explanationToText(explanation).empty())
        abort();

    std::ostringstream out;
    config.printSecuritySummary(out);
    // A pass demands the exact size and no error text at all; a refusal must leave at least one
    // entry in `errors`.
    const bool passed = config.validateSecurityConfig(mode);
    if (passed && (image.size() != Config::SECCFG_SIZE || !config.errors.empty() || !config.lastError.empty()))
        abort();
    if (!passed && config.errors.empty())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    // Bits 0-1 choose the certificate type, bits 2-3 the mode, and bits 4, 5 and 6 the flags
    // below. 0x56 gives TI_CERT_SECCFG_CPU3, SSUMODE_1, `hsFsDevice` set, the owner check kept and
    // an empty footprint.
    const uint8_t control = data[0];
    const Config::Bytes image(data + 1, data + size);
    static const TiCertificateType types[] = {TI_CERT_SECCFG_CPU1, TI_CERT_SECCFG_CPU2, TI_CERT_SECCFG_CPU3,
                                              TI_CERT_CPU3};
    static const uint32_t modes[] = {0, Config::SSUMODE_1, Config::SSUMODE_2, Config::SSUMODE_3};
    try
    {
        Config config;
        config.hsFsDevice = (control & 0x10) != 0;
        config.ownerCheckWaived = (control & 0x20) != 0;
        config.flasherFootprint.regions = {{"code", 0x20000000, 0x20003FFF, true},
                                           {"buffer", 0x20004000, 0x20007FFF, false},
                                           {"flash", 0x10000000, 0x1001FFFF, false}};
        config.flasherFootprint.peripherals = {{"flash controller", 0x30020000, 0x30020FFF}};
        config.flasherFootprint.ramopen_start = 0x20000000;
        config.flasherFootprint.ramopen_end = 0x2000FFFF;
        // "a" has the same range as the footprint's flash controller, and "reversed" starts above
        // its end.
        config.peripheralExtents = {{"a", 0x30020000, 0x30020FFF}, {"b", 0x30024000, 0x30024FFF},
                                    {"whole", 0x00000000, 0xFFFFFFFF}, {"reversed", 0x30030000, 0x3002FFFF}};
        if ((control & 0x40) != 0)
            config.flasherFootprint = {}; // an unknown kernel
        const TiCertificateType type = types[control & 3];
        const bool loaded = config.loadSecurityConfig(type, image);
        // A refused load does not end the run: the checks must also cope with a configuration that
        // was not loaded.
        if (loaded != (!image.empty() && isSecurityConfigurationCertificate(type)))
            abort();
        exercise(config, modes[control >> 2 & 3]);

        // The same bytes as the three CPUs, one of them cut short, compared.
        Config cpus[3];
        for (int i = 0; i < 3; ++i)
        {
            // Halving rounds down, so a one-byte image leaves the third CPU with an empty one.
            const size_t length = i == 2 ? image.size() / 2 : image.size();
            cpus[i].loadSecurityConfig(types[i], Config::Bytes(image.begin(), image.begin() + length));
        }
        // The CPUs go in out of order, and `config` may repeat the type of one of them.
        Config::getCrossCpuAnalysis({cpus[1], cpus[2], cpus[0], config});
    }
    catch (...)
    {
        abort(); // no operation may throw
    }
    return 0;
}
