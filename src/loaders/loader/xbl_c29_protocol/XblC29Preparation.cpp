/*
 * Reads the settings the C29 loaders share and turns a program image into what is sent:
 * address-keyed blocks, or typed chunks for the HSM runtime. takeImage resets the payload and runs
 * one Preparation, whose mode decides whether the image is moved, has its security configurations
 * split off, or is cut into certificates and data. The image, the sector mask and the buffer
 * address are changed in place through references, so later steps see the results. A failed step
 * leaves its reason in the message and returns false; the payload is meant for use only after
 * true.
 */
#include "loaders/loader/xbl_c29_protocol/XblC29Preparation.h"

#include "loaders/loader/LoaderFields.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <algorithm>
#include <boost/format.hpp>
#include <limits>

namespace xblc29 {

namespace {

constexpr std::size_t kSeccfgBytes = TiC29SecurityConfig::SECCFG_SIZE;
constexpr std::size_t kCertificateBytes = TiC29SecurityConfig::CERTIFICATE_SIZE;
// Certified data goes out in chunks of this size.
constexpr std::size_t kDataChunkBytes = 16384;
// Used in app mode when security configurations have to be sent and no buffer address was set.
constexpr std::uint32_t kDefaultHsmRtBufAddr = 0x200E0000;
const char* const kUnprocessable = "Unable to process binary data";

// One preparation: the image, the chip and the settings, and where refusals go.
class Preparation
{
public:
    Preparation(ProgData& image, ChipDef& chip, const PreparationSettings& settings, Payload& payload,
                std::string& message)
        : mImage(image), mChip(chip), mSettings(settings), mPayload(payload), mMessage(message)
    {
    }

    bool run();

private:
    // Returns false so that a failing step can set its message and leave in one statement.
    bool refuse(std::string text)
    {
        mMessage = std::move(text);
        return false;
    }
    bool securityConfigForApp();
    bool secureProvisioning();
    bool relocate(std::uint32_t address, bool keyData);
    bool cutRegionsOutOfImage(const std::vector<std::uint32_t>& regionStarts);
    bool clearRegionSectors(const std::vector<std::uint32_t>& regionStarts);
    bool appendChunk(std::vector<std::uint8_t> bytes, Kinds::PayloadChunkType type, const std::string& name);
    bool addToByteCount(std::size_t bytes);

    ProgData& mImage;
    ChipDef& mChip;
    const PreparationSettings& mSettings;
    Payload& mPayload;
    std::string& mMessage;
};

// The mode-specific step has to come before the blocks are made, because it moves or removes image
// data that would otherwise be programmed at its old place. ModeCp returns early: its data travel
// as chunks and `blocks` stays empty. The flash bank mode is written only on success, so a refusal
// keeps the earlier one.
bool Preparation::run()
{
    switch (mSettings.mode)
    {
    case Kinds::ModeCp:
        if (!secureProvisioning())
            return false;
        mPayload.flashBankMode = static_cast<std::uint16_t>(mChip.getFlashBankMode());
        return true;
    case Kinds::ModeApp:
        if (!securityConfigForApp())
            return false;
        break;
    case Kinds::ModeHsmRt:
        if (!relocate(mSettings.hsmRtBaseAddr, false))
            return false;
        break;
    case Kinds::ModeKp:
        if (!relocate(mSettings.hsmRtBufAddr, true))
            return false;
        break;
    // Another mode value programs the image as it stands.
    default:
        break;
    }
    if (!mImage.getBinaryDataForProgramming(32, mPayload.blocks, false))
        return refuse(kUnprocessable);
    mPayload.flashBankMode = static_cast<std::uint16_t>(mChip.getFlashBankMode());
    return true;
}

// Replaces the image's segments with one contiguous block at `address`. For key data the span also
// becomes the payload's byte count.
bool Preparation::relocate(std::uint32_t address, bool keyData)
{
    // The span is checked before the block is built, since widely separated segments could make
    // the filled block huge. The key limit comes first because its message is the more specific
    // one.
    const std::uint64_t span = mImage.getSingleBinaryBlockSize();
    if (keyData && span > kMaxTransferBytes)
        return refuse((boost::format("The key data is too long: %1% bytes, at most %2% fit one transfer.") % span %
                       kMaxTransferBytes)
                          .str());
    if (span > ProgData::kMaxFilledBlockBytes)
        return refuse(kUnprocessable);
    // The copy has to be taken before the segments are erased, as it is rebuilt from them.
    std::vector<std::uint8_t> block = mImage.getAsSingleBinaryBlock(0x00);
    mImage.eraseAllSegments();
    // An empty image stays empty: there is nothing to place.
    if (!block.empty() && !mImage.addSegment(static_cast<int>(address), std::move(block)))
        return refuse(kUnprocessable);
    // The cast is lossless: key data above 65535 bytes were refused above.
    if (keyData)
        mPayload.byteCount = static_cast<std::int32_t>(span);
    return true;
}

bool Preparation::appendChunk(std::vector<std::uint8_t> bytes, Kinds::PayloadChunkType type, const std::string& name)
{
    // The chunk's length goes to the device in a 16-bit word, which would keep only its low bits.
    if (bytes.size() > kMaxTransferBytes)
        return refuse((boost::format("The %1% block is too long: %2% bytes, at most %3% fit one transfer.") % name %
                       bytes.size() % kMaxTransferBytes)
                          .str());
    // The three sequences grow together and only after the length check, which keeps them parallel
    // as payloadReady expects.
    mPayload.chunks.push_back(std::move(bytes));
    mPayload.chunkTypes.push_back(type);
    mPayload.chunkNames.push_back(name);
    return true;
}

bool Preparation::addToByteCount(std::size_t bytes)
{
    // Compares with the room left instead of adding first, which could overflow the signed count.
    // At 2147483600 the room is 47, so 48 more bytes are refused.
    if (bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - mPayload.byteCount))
        return refuse(kUnprocessable);
    mPayload.byteCount += static_cast<std::int32_t>(bytes);
    return true;
}

// Moves the security configurations found in an application image into a single chunk and takes
// their data and sectors out of the ordinary programming. A chip without such regions, or an image
// with nothing in them, passes through unchanged.
bool Preparation::securityConfigForApp()
{
    const std::vector<std::string> names = chipSeccfgBlockNames(mChip);
    if (names.empty())
        return true;

    std::vector<std::uint32_t> starts;
    std::vector<std::vector<std::uint8_t>> regions;
    for (const auto& name : names)
    {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        // The result needs no check: chipSeccfgBlockNames listed this name only after the same
        // lookup succeeded.
        mChip.getCpuFlashAddressRange(name, start, length);
        starts.push_back(start);
        regions.push_back(mImage.getBinaryBlock(start, length, 0xFF));
    }
    // An empty block counts as a configuration that the image does not contain.
    const auto present =
        std::count_if(regions.begin(), regions.end(), [](const auto& bytes) { return !bytes.empty(); });
    if (present == 0)
        return true;
    // All or none: with two regions on the chip, an image that fills only one of them is refused.
    if (static_cast<std::size_t>(present) != names.size())
        return refuse(
            (boost::format("The %1% security configurations must be programmed together.") % regionLabel(names)).str());

    std::vector<std::uint8_t> configurations;
    for (auto& bytes : regions)
    {
        // Each configuration gets the full fixed size, so the one at position n starts at n *
        // kSeccfgBytes in the chunk.
        bytes.resize(kSeccfgBytes, 0xFF);
        configurations.insert(configurations.end(), bytes.begin(), bytes.end());
    }
    // Read before the move below, which gives the vector's contents away.
    const std::size_t length = configurations.size();
    if (!appendChunk(std::move(configurations), Kinds::SecurityConfiguration, "SECCFG (" + regionLabel(names) + ")") ||
        !addToByteCount(length))
        return false;
    // The RAM buffer through which the configurations reach the device.
    if (mSettings.hsmRtBufAddr == 0)
        mSettings.hsmRtBufAddr = kDefaultHsmRtBufAddr;
    // The configurations now travel in the chunk, so they must neither be programmed again as
    // blocks nor have their sectors erased with the rest.
    return cutRegionsOutOfImage(starts) && clearRegionSectors(starts);
}

// Rebuilds the image from the parts of its segments that lie outside the regions. A segment with a
// region in its middle becomes two, one inside a region disappears, and one that meets no region
// is added back whole.
bool Preparation::cutRegionsOutOfImage(const std::vector<std::uint32_t>& regionStarts)
{
    // Segment keys count addressable units while the vectors count bytes, so offsets are scaled by
    // this. The minimum of 1 prevents a division by zero.
    const std::uint64_t lau = static_cast<std::uint64_t>(std::max(mImage.mLauInBytes, 1));
    // A copy, because the segments are erased from the image before the loop reads them.
    const ProgData::SegmentMap segments = mImage.mSegments;
    mImage.eraseAllSegments();
    std::vector<std::uint32_t> starts = regionStarts;
    // `piece` only moves forward, so the regions have to be met in ascending order.
    std::sort(starts.begin(), starts.end());
    bool ok = true;
    for (const auto& [start, bytes] : segments)
    {
        // `end` is one past the last address, and `piece` is the first address not yet kept or
        // skipped.
        const std::uint64_t end = start + bytes.size() / lau;
        std::uint64_t piece = start;
        // Every region splits off what lies before it and skips what lies inside it.
        for (const std::uint32_t region : starts)
        {
            const std::uint64_t regionEnd = std::uint64_t{region} + kSeccfgBytes;
            // The region ends before the remaining part or starts behind the segment, so it cuts
            // nothing.
            if (regionEnd <= piece || region >= end)
                continue;
            if (region > piece)
            {
                const auto from = bytes.begin() + static_cast<std::ptrdiff_t>((piece - start) * lau);
                const auto to = bytes.begin() + static_cast<std::ptrdiff_t>((region - start) * lau);
                // addSegment stands left of `&&` so that it still runs after an earlier failure.
                ok = mImage.addSegment(static_cast<int>(piece), std::vector<std::uint8_t>(from, to)) && ok;
            }
            // Limited to `end`, so a region reaching past the segment leaves no tail to add.
            piece = std::min(regionEnd, end);
        }
        if (piece < end)
        {
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>((piece - start) * lau);
            ok = mImage.addSegment(static_cast<int>(piece), std::vector<std::uint8_t>(from, bytes.end())) && ok;
        }
    }
    return ok || refuse(kUnprocessable);
}

// Works from addresses to sectors: the regions mark the sectors they touch, the chip maps these to
// erasable sectors, and the matching bits leave the sector mask. Erasable sector 5, for example,
// clears 0x20. Only the 64 sectors that the mask can hold are considered.
bool Preparation::clearRegionSectors(const std::vector<std::uint32_t>& regionStarts)
{
    SectorMask touched;
    for (const std::uint32_t start : regionStarts)
        mChip.updateFlashSectorMask(start, static_cast<std::uint32_t>(kSeccfgBytes), touched);
    SectorMask erasable;
    if (!mChip.getEraseableSectorMask(touched, erasable))
        return refuse(kUnprocessable);
    // The sector mask numbers the erasable sectors of the first bank only.
    if (!erasable.empty())
        for (std::size_t i = 0; i < erasable[0].size() && i < 64; ++i)
            if (erasable[0][i])
                mSettings.sectorMask &= ~(std::uint64_t{1} << i);
    return true;
}

// Builds the chunks for certified programming. The configurations are checked and joined first, so
// a bad one is refused before a chunk is added, but their chunk goes last. Before it, each
// certified block contributes its certificate followed by its data.
bool Preparation::secureProvisioning()
{
    const CertifiedBlocks& blocks = mSettings.certifiedBlocks;
    const std::vector<std::string> names = chipSeccfgBlockNames(mChip);
    // Counts how many of the chip's configuration regions the settings describe; it must be none
    // or all.
    const auto listed =
        std::count_if(names.begin(), names.end(), [&](const auto& name) { return blocks.count(name) != 0; });
    if (listed != 0 && static_cast<std::size_t>(listed) != names.size())
        return refuse(
            (boost::format("The %1% security configurations must be updated together.") % regionLabel(names)).str());

    std::vector<std::uint8_t> configurations;
    if (listed != 0)
    {
        for (const auto& name : names)
        {
            // The entry exists, since all names were found above. Its numbers are certificate
            // address and length, then data address and length.
            const std::vector<std::uint32_t>& at = blocks.at(name);
            if (at.size() != 4)
                return refuse((boost::format("Invalid %1% block description.") % name).str());
            // Without this limit the resize below would cut a longer certificate short.
            if (mImage.getBinaryBlockSize(at[0], at[1]) > kCertificateBytes)
                return refuse((boost::format("Invalid %1% certificate.") % name).str());
            std::vector<std::uint8_t> certificate = mImage.getBinaryBlock(at[0], at[1], 0x00);
            if (certificate.empty())
                return refuse((boost::format("Invalid %1% certificate.") % name).str());
            // The size must match exactly because the configuration, unlike the certificate, is
            // appended without padding.
            if (mImage.getBinaryBlockSize(at[2], at[3]) != kSeccfgBytes)
                return refuse((boost::format("Invalid %1% configuration image.") % name).str());
            const std::vector<std::uint8_t> configuration = mImage.getBinaryBlock(at[2], at[3], 0x00);
            // Padding the certificate puts its configuration at a fixed offset, kCertificateBytes
            // into each pair.
            certificate.resize(kCertificateBytes, 0x00);
            configurations.insert(configurations.end(), certificate.begin(), certificate.end());
            configurations.insert(configurations.end(), configuration.begin(), configuration.end());
        }
    }

    for (const auto& name : certifiedBlockOrder(blocks))
    {
        const std::vector<std::uint32_t>& at = blocks.at(name);
        // An incomplete description only skips this block here, whereas for a security
        // configuration it refuses the whole image.
        if (at.size() != 4)
            continue;
        // Checked ahead of the fetch, so an overlong block is refused before it is built.
        if (mImage.getBinaryBlockSize(at[0], at[1]) > kMaxTransferBytes)
            return refuse((boost::format("The %1% block is too long: %2% bytes, at most %3% fit one transfer.") % name %
                           mImage.getBinaryBlockSize(at[0], at[1]) % kMaxTransferBytes)
                              .str());
        std::vector<std::uint8_t> certificate = mImage.getBinaryBlock(at[0], at[1], 0x00);
        // Without a certificate the block's data are skipped too.
        if (certificate.empty())
            continue;
        if (!appendChunk(std::move(certificate), Kinds::Certificate, name))
            return false;
        const std::uint64_t dataBytes = mImage.getBinaryBlockSize(at[2], at[3]);
        if (dataBytes == 0)
            return refuse("Certificate but no data found.");
        if (dataBytes > ProgData::kMaxFilledBlockBytes)
            return refuse(kUnprocessable);
        const std::vector<std::uint8_t> data = mImage.getBinaryBlock(at[2], at[3], 0x00);
        // Only the data count here; the certificate's bytes are left out.
        if (!addToByteCount(data.size()))
            return false;
        // 40000 bytes go out as chunks of 16384, 16384 and 7232, all under the block's name.
        for (std::size_t offset = 0; offset < data.size(); offset += kDataChunkBytes)
        {
            const std::size_t size = std::min(kDataChunkBytes, data.size() - offset);
            const auto from = data.begin() + static_cast<std::ptrdiff_t>(offset);
            if (!appendChunk(std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(size)), Kinds::Data,
                             name))
                return false;
        }
    }

    if (configurations.empty())
        return true;
    // Unlike the blocks above, this length includes the padded certificates. It is read before the
    // move empties the vector.
    const std::size_t length = configurations.size();
    return appendChunk(std::move(configurations), Kinds::SecurityConfiguration, "SECCFG (" + regionLabel(names) + ")") &&
           addToByteCount(length);
}

} // namespace

const std::map<std::string, std::int32_t>& modeNames()
{
    static const std::map<std::string, std::int32_t> names = {
        {"app", Kinds::ModeApp},
        {"hsmrt", Kinds::ModeHsmRt},
        {"kp", Kinds::ModeKp},
        {"cp", Kinds::ModeCp},
    };
    return names;
}

bool readGlobal(const std::string& value, const GlobalTargets& targets, std::string& message)
{
    LoaderFields global(message);
    const char* const notArray = "Expecting array for sector mask.";
    // The `||` chain stops at the first failure, so a bad first mask leaves the second target
    // untouched.
    if (!global.open(value, "global", {"Global expected.", nullptr}) ||
        !global.sectorMask("sector_mask", targets.sectorMask, notArray) ||
        !global.sectorMask("image_erasable_sector_mask", targets.imageErasableSectorMask, notArray))
        return false;
    if (const rapidjson::Value* domains = global.member("active_domains"))
    {
        if (!domains->IsArray())
        {
            message = "JSON parse error.";
            return false;
        }
        // Collected aside and moved over only when all elements are strings, so a bad array keeps
        // the old domains. An absent member changes nothing, while an empty array clears the set.
        std::set<std::string> names;
        for (const auto& domain : domains->GetArray())
        {
            if (!domain.IsString())
            {
                message = "JSON parse error.";
                return false;
            }
            names.emplace(domain.GetString(), domain.GetStringLength());
        }
        targets.activeDomains = std::move(names);
    }
    // A value that is not a string is passed over, but a string that names no mode is refused.
    if (const rapidjson::Value* topMode = global.member("top_mode"); topMode && topMode->IsString())
    {
        const auto known = modeNames().find(std::string(topMode->GetString(), topMode->GetStringLength()));
        if (known == modeNames().end())
        {
            message = "Unknown mode.";
            return false;
        }
        targets.topMode = known->second;
    }
    return true;
}

void readCertifiedBlocks(const rapidjson::Value* blocks, CertifiedBlocks& certified)
{
    if (!blocks || !blocks->IsObject())
        return;
    for (const auto& [name, list] : blocks->GetObject())
    {
        if (!list.IsArray())
            continue;
        // Skipped elements shorten the list, which is why the preparation checks for four numbers.
        // The cast wraps: -1 becomes 0xFFFFFFFF.
        std::vector<std::uint32_t> numbers;
        for (const auto& element : list.GetArray())
            if (element.IsInt64())
                numbers.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(element.GetInt64())));
        certified[std::string(name.GetString(), name.GetStringLength())] = std::move(numbers);
    }
}

std::string regionLabel(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : "+") + name.substr(0, 4);
    return text;
}

std::vector<std::string> chipSeccfgBlockNames(ChipDef& chip)
{
    std::vector<std::string> names;
    for (const char* name : {"CPU1_SECCFG", "CPU2_SECCFG", "CPU3_SECCFG"})
    {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        // The length counts only if the lookup succeeded. The exact match lets the preparation use
        // kSeccfgBytes as the extent of these regions.
        if (chip.getCpuFlashAddressRange(name, start, length) && length == kSeccfgBytes)
            names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> certifiedBlockOrder(const std::set<std::string>& names)
{
    std::vector<std::string> ordered;
    // Holds the same names as the loop below; a name in only one of them would be listed twice or
    // lost.
    const std::set<std::string> first = {"HSM", "CPU1", "CPU3"};
    for (const char* name : {"HSM", "CPU1", "CPU3"})
        if (names.count(name) != 0)
            ordered.emplace_back(name);
    // Sets iterate in sorted order. {CPU1_SECCFG, CPU2, CPU3, HSM} thus yields HSM, CPU3, CPU2.
    for (const auto& name : names)
        if (first.count(name) == 0 && name.find("_SECCFG") == std::string::npos)
            ordered.push_back(name);
    return ordered;
}

std::vector<std::string> certifiedBlockOrder(const CertifiedBlocks& blocks)
{
    std::set<std::string> names;
    for (const auto& entry : blocks)
        names.insert(entry.first);
    return certifiedBlockOrder(names);
}

bool prepareImage(ProgData& image, ChipDef& chip, const PreparationSettings& settings, Payload& payload,
                  std::string& message)
{
    return Preparation(image, chip, settings, payload, message).run();
}

bool readGlobal(const std::string& value, LoaderParameters& parameters, std::string& message)
{
    // The braces bind references, so values go straight into `parameters`, and those read before a
    // refusal stay set.
    return readGlobal(value,
                      {parameters.sectorMask, parameters.imageErasableSectorMask, parameters.activeDomains,
                       parameters.topMode},
                      message);
}

bool takeImage(boost::shared_ptr<ProgData> image, boost::shared_ptr<ProgData>& held, ChipDef& chip,
               LoaderParameters& parameters, Payload& payload, std::string& message)
{
    // The new image replaces the held one even if it is null or its preparation fails.
    held = std::move(image);
    // Saved because the fresh Payload starts with bank mode 0; if the preparation fails, the
    // earlier mode remains.
    const std::uint16_t keptBankMode = payload.flashBankMode;
    payload = Payload();
    payload.flashBankMode = keptBankMode;
    if (!held)
    {
        message = kUnprocessable;
        return false;
    }
    try
    {
        // The sector mask and buffer address are bound by reference, so the preparation's changes
        // to them outlast this call in `parameters`.
        return prepareImage(*held, chip,
                            {parameters.mode, parameters.hsmRtBaseAddr, parameters.hsmRtBufAddr,
                             parameters.sectorMask, parameters.certifiedBlocks},
                            payload, message);
    }
    catch (const std::exception&)
    {
        // Only an exhausted allocation gets here; nothing may leave the plug-in.
        message = kUnprocessable;
        return false;
    }
}

} // namespace xblc29
