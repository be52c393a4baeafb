/*
 * Builds a package from a loaded program image and reads packages back into images. `extend`
 * parses the recipe and chip text, processes the image unless that has already been done, hangs
 * JSON notes on a deep copy of it and chains the further loader stages behind that copy. `save`
 * then turns the result into ELF text and hands it to the container, with the protection settings
 * `extend` took from the recipe. So an image has to be loaded before `extend`, and `extend` has to
 * succeed before `save`. Reading goes through `readProgData`, which decodes an ELF payload or else
 * tries the legacy reader.
 */
#include "core/RazBuilder.h"

#include "core/LegacyRazReader.h"
#include "image/ByteBlock.h"
#include "image/ElfData.h"
#include "image/JsonParse.h"
#include "utils/Base64.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <map>
#include <sstream>
#include <vector>

namespace
{

constexpr uint32_t kRazTimeoutMs = 1000;

// The target name as the body of a JSON string (without the quotes).
std::string escapeJsonString(const std::string& text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    const std::string quoted(buffer.GetString(), buffer.GetSize());
    // The writer puts a quote at both ends, so at least two characters are there to strip: a"b is
    // written as "a\"b" and returned as a\"b.
    return quoted.substr(1, quoted.size() - 2);
}

// A deep copy of the image for the package. Its segments go to memory advised for huge pages: the
// package copies the whole image, and faulting the copy in page by page costs more than copying it.
boost::shared_ptr<ProgData> copyForPackage(const ProgData& image)
{
    auto copy = boost::make_shared<ProgData>(image, std::map<unsigned int, unsigned int>()); // all but segments
    for (const auto& [address, bytes] : image.mSegments)
    {
        std::vector<uint8_t> segment;
        // Reserving first lets the assign below fill the advised memory without allocating again.
        reserveAdvised(segment, bytes.size());
        segment.assign(bytes.begin(), bytes.end());
        // The source is walked in key order, so each address belongs at the end and the hint
        // spares the tree search.
        copy->mSegments.emplace_hint(copy->mSegments.end(), address, std::move(segment));
    }
    return copy;
}

// Resolves the running executable's own link. The error-code overload does not throw for a failed
// lookup; an empty path is returned instead.
boost::filesystem::path programDirectory()
{
    boost::system::error_code error;
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", error);
    return error ? boost::filesystem::path() : self.parent_path();
}

} // namespace

std::string RazBuilder::mStaticErrorString;

RazBuilder::RazBuilder() = default;

RazBuilder::~RazBuilder()
{
    mChipDef.reset();
    mRazImage.reset();
    mImage.reset();
}

// Rewrites `global` only on success, and leaves it as it is when the chip has no flash. `extend`
// passes `recipe.global` itself as `global`, so nothing here may read that text through `recipe`
// and expect the old content.
bool RazBuilder::addSectorMasks(const RazBuilderRecipe& recipe, std::string& global)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, global))
    {
        mErrorString = "JSON parse error.";
        return false;
    }
    if (!mChipDef->hasFlashMemory())
        return true;

    // One mask is passed for all segments, so that the erasable and OTP masks below are derived
    // from the image as a whole.
    SectorMask touched;
    for (const auto& [address, bytes] : mImage->mSegments)
    {
        const auto length = static_cast<uint32_t>(bytes.size());
        if (!mChipDef->updateFlashSectorMask(address, length, touched))
        {
            mErrorString = (boost::format("Sector violation (0x%X, len=0x%X).") % address % length).str();
            return false;
        }
    }
    SectorMask erasable;
    mChipDef->getEraseableSectorMask(touched, erasable);
    // The erasable mask is recorded in either case; "sector_mask" repeats it only when the recipe
    // asks for smart sectors.
    addDoubleArrayValue(erasable, "image_erasable_sector_mask", document);
    if (recipe.smartSector)
        addDoubleArrayValue(erasable, "sector_mask", document);

    SectorMask otp;
    if (mChipDef->getOtpSectorMask(touched, otp))
    {
        if (!recipe.allowOtp)
        {
            mErrorString = "Writing to OTP requested but not allowed/enabled.";
            return false;
        }
        addDoubleArrayValue(otp, "image_otp_sector_mask", document);
    }
    global = toCompactJson(document);
    return true;
}

// The signing key and the protection settings are taken over before the later checks, so they
// change even if the call fails afterwards. `mRazImage` is assigned last and keeps its earlier
// value on failure.
bool RazBuilder::extend(const std::string& targetName, const std::string& recipeText, const std::string& chipText,
    std::string& banner, std::string& signingKey)
{
    RazBuilderRecipe recipe;
    if (!createRecipe(recipeText, recipe))
        return false;
    signingKey = recipe.sigKey;
    mProtectionSpec = recipe.protection;

    mChipDef = boost::make_shared<ChipDef>();
    if (!mChipDef->set("", chipText))
    {
        mErrorString = mChipDef->getLastError();
        return false;
    }
    if (!mImage)
    {
        mErrorString = "No image loaded.";
        return false;
    }
    if (recipe.loaders.empty())
    {
        mErrorString = "The recipe has no loader.";
        return false;
    }

    if (mImageNeedsProcessing)
    {
        // The processing report replaces the caller's banner as a whole.
        std::ostringstream report;
        if (!recipe.bannerHead.empty())
            report << recipe.bannerHead << "\n" << std::flush;
        // Both routes may change the segments, and the F29x one also rewrites `recipe.global`. The
        // sector masks are therefore added afterwards, from the processed image and into the final
        // text.
        const bool processed = mChipDef->getType() == "29h850" ? processBinaryC29(mImage, report, recipe)
                                                                : processBinary(mImage, report, recipe);
        if (!processed || !addSectorMasks(recipe, recipe.global))
            return false;
        // Cleared only after success. A second `extend` on the same image skips this block, keeps
        // the caller's banner and adds no sector masks.
        mImageNeedsProcessing = false;
        banner = report.str();
    }

    // Notes and loader stages go to a copy, so `mImage` stays free of them and can be extended
    // again.
    auto stage0 = copyForPackage(*mImage);
    // The chip, global, editor and loader texts are inserted as they are and must be valid JSON
    // values; only the target name needs escaping.
    stage0->addNote("{\"chip\": " + chipText + "}");
    stage0->addNote("{\"global\": " + recipe.global + "}");
    stage0->addNote("{\"editor\": " + recipe.editor + "}");
    stage0->addNote("{\"loader\": " + recipe.loaders[0] + "}");
    stage0->addNote("{\"target_name\": \"" + escapeJsonString(targetName) + "\"}");
    // Base64 keeps the line breaks and quotes of the report out of the JSON string.
    if (!banner.empty())
        stage0->addNote("{\"banner64\": \"" + encodeBase64(banner) + "\"}");

    std::vector<boost::shared_ptr<ProgData>> stages{stage0};
    // Loader 0 is already a note of stage 0, so the further stages start at 1. `images` and
    // `loaders` share the index, so both need an entry for each stage.
    for (size_t i = 1; i < recipe.loaders.size(); ++i)
    {
        boost::shared_ptr<ProgData> stage;
        if (!createLoader(recipe.images[i], recipe.loaders[i], recipe.printCertInfo, stage))
            return false;
        stages.push_back(stage);
    }
    // Links from the back, so that a stage already carries its successors when it is attached:
    // with three stages, 2 goes into 1, then 1 into 0. A single stage skips the loop.
    for (size_t i = stages.size() - 1; i >= 1; --i)
        stages[i - 1]->addLoader(*stages[i]);

    mRazImage = stage0;
    return true;
}

bool RazBuilder::save(boost::filesystem::path path, std::string passphrase, std::string signingKey)
{
    if (!mRazImage)
    {
        mErrorString = "No package built.";
        return false;
    }
    // Sized up front, so that the stream never regrows and copies the file text it holds, and so that
    // the container turns the file text into its own text in the same buffer.
    std::string elfText;
    reserveAdvised(elfText, SynchronizedRazIo::textCapacityFor(static_cast<size_t>(ElfData::getFileSizeOf(*mRazImage))));
    std::ostringstream elf(std::move(elfText), std::ios::binary);
    std::string error;
    if (!ElfData::saveImage(*mRazImage, elf, true, error))
    {
        mErrorString = (boost::format("Unable to convert to ELF. %1%.") % error).str();
        return false;
    }
    SynchronizedRazIo container(path);
    SynchronizedRazIo::IoError_t code = SynchronizedRazIo::IoOk;
    // Moved out of the stream: a copy of the whole file text costs as much as writing it.
    if (!container.write(std::move(elf).str(), passphrase, signingKey, kRazTimeoutMs, &code, mProtectionSpec))
    {
        mErrorString = "Unable to save file. " + container.lastError;
        return false;
    }
    return true;
}

bool RazBuilder::loadRaz(boost::filesystem::path path, std::string passphrase, std::string publicKey)
{
    // `readProgData` sets the image only on success, so a failed read leaves the image loaded
    // before in place.
    if (!getProgDataFromRaz(path, passphrase, publicKey, mImage))
    {
        mErrorString = mStaticErrorString;
        return false;
    }
    mImage->prune();
    mImageNeedsProcessing = false;
    return true;
}

bool RazBuilder::loadPackage(const ProgData& package)
{
    mImage = stageOf(package, 0);
    mImageNeedsProcessing = false;
    return true;
}

void RazBuilder::usePackage(const std::string& path, const std::string& passphrase,
                            boost::shared_ptr<const ProgData> package)
{
    mUsedPackagePath = path;
    mUsedPackagePassphrase = passphrase;
    mUsedPackage = std::move(package);
}

// Follows the loader chain `index` times, 0 being the package itself. With two loaders behind the
// package, index 2 gives the last one and index 3 an empty pointer.
boost::shared_ptr<ProgData> RazBuilder::stageOf(const ProgData& package, uint64_t index)
{
    const ProgData* wanted = &package;
    for (uint64_t k = 0; wanted != nullptr && k < index; ++k)
        wanted = wanted->mLoader.get();
    if (wanted == nullptr)
        return {};
    auto stage = boost::make_shared<ProgData>(wanted->mLittleEndian, wanted->mLauInBytes);
    stage->mStartAddress = wanted->mStartAddress;
    stage->mSegments = wanted->mSegments;
    return stage;
}

bool RazBuilder::getProgDataFromRaz(boost::filesystem::path path, std::string passphrase, std::string publicKey,
    boost::shared_ptr<ProgData>& image)
{
    // Packages come from outside: whatever a crafted one makes fail, the caller gets a result.
    try
    {
        return readProgData(path, passphrase, publicKey, image, nullptr);
    }
    catch (const std::exception&)
    {
        mStaticErrorString = "Unable to load file.";
        return false;
    }
}

bool RazBuilder::readPackage(const boost::filesystem::path& path, const std::string& passphrase,
                             const std::string& publicKey, boost::shared_ptr<ProgData>& package,
                             SynchronizedRazIo::IoError_t& error)
{
    // Stays IoOk when the call fails for a reason the container did not report, such as a payload
    // that cannot be decoded.
    error = SynchronizedRazIo::IoOk;
    try
    {
        return readProgData(path, passphrase, publicKey, package, &error);
    }
    catch (const std::exception&)
    {
        mStaticErrorString = "Unable to load file.";
        return false;
    }
}

bool RazBuilder::readProgData(const boost::filesystem::path& path, const std::string& passphrase,
                              const std::string& publicKey, boost::shared_ptr<ProgData>& image,
                              SynchronizedRazIo::IoError_t* error)
{
    SynchronizedRazIo container(path);
    SynchronizedRazIo::IoError_t code = SynchronizedRazIo::IoOk;
    std::string payload;
    if (!container.read(payload, passphrase, publicKey, kRazTimeoutMs, &code))
    {
        if (error != nullptr)
            *error = code;
        mStaticErrorString = (code == SynchronizedRazIo::IoWrongPassphrase ? "Unable to decipher file. "
                                                                           : "Unable to read file. ")
            + container.lastError;
        return false;
    }
    // The signature test below needs four bytes.
    if (payload.size() < 4)
    {
        mStaticErrorString = "Not enough data in raz file.";
        return false;
    }
    // The literal is split because a hex escape takes all hex digits that follow: unsplit, the E
    // would be read as part of \x7F.
    if (payload.compare(0, 4, "\x7F" "ELF") == 0)
    {
        ElfData decoder;
        // The payload is moved only inside this branch; the legacy reader below still finds it
        // whole.
        if (!decoder.load(std::move(payload), true) || !decoder.mProgData)
        {
            mStaticErrorString = "Unable to load file.";
            return false;
        }
        image.reset(decoder.mProgData.release());
        return true;
    }
    LegacyRazReader legacy;
    if (!legacy.load(payload, programDirectory()) || legacy.getData() == nullptr)
    {
        mStaticErrorString = "Unable to load file.";
        return false;
    }
    image = boost::make_shared<ProgData>(*legacy.getData());
    return true;
}
