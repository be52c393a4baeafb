/*
 * Loads an application image, prepares it for flash and optionally encrypts it. loadBinary and
 * loadHex fill mImage and mark it as needing processing; processBinary then adds the CRC, pads and
 * aligns, and hands over to encryptImage when the recipe has an encryption specification. That
 * order matters, because the CRC is calculated over the segments as loaded and its own segment is
 * then padded and encrypted with the rest. Failures return false with the reason in mErrorString,
 * and may leave the image partly changed.
 */
#include "core/CrcReport.h"
#include "core/RazBuilder.h"

#include "hex/HexSecurity.h"
#include "image/JsonParse.h"

#include <boost/format.hpp>

#include <algorithm>
#include <ios>

const std::string kC29EncryptionModule = "HEXSEC_aes_pkcs11";

// mImage is replaced even when loading fails, whereas mImageNeedsProcessing is set only on
// success.
bool RazBuilder::loadBinary(boost::filesystem::path path)
{
    std::string error;
    mImage = ProgData::getFromBinaryFile(path, error);
    if (!mImage)
    {
        mErrorString = error;
        return false;
    }
    if (mImage->mSegments.empty())
    {
        mErrorString = "Invalid (empty) binary file.";
        return false;
    }
    mImageNeedsProcessing = true;
    return true;
}

bool RazBuilder::loadHex(boost::filesystem::path path, bool littleEndian, int lauInBytes)
{
    std::string error;
    mImage = ProgData::getFromHexFile(path, littleEndian, lauInBytes, error);
    if (!mImage)
    {
        mErrorString = error;
        return false;
    }
    mImageNeedsProcessing = true;
    return true;
}

bool RazBuilder::processBinary(boost::shared_ptr<ProgData>& image, std::ostream& banner, const RazBuilderRecipe& recipe)
{
    ChipDef& chip = *mChipDef;
    // Encryption implies a CRC even if the recipe does not ask for one. The report, however, is
    // written only for an unencrypted image.
    if (recipe.appendCrc || !recipe.encSpec.empty())
    {
        std::pair<unsigned int, std::vector<uint8_t>> crc;
        if (!chip.calcCrcSegment(image->mSegments, crc))
        {
            mErrorString = (boost::format("Unable to calculate CRC segment. %s") % chip.getLastError()).str();
            return false;
        }
        // Tested before the segment is added, so a CRC that would land in protected memory never
        // becomes part of the image.
        if (chip.containsProtected(crc.first, static_cast<uint32_t>(crc.second.size())))
        {
            mErrorString = (boost::format("CRC segment falls into protected memory (at 0x%X).") % crc.first).str();
            return false;
        }
        // A package without its CRC would fail the device's check: a refused segment ends the build.
        if (!image->addSegment(crc))
        {
            mErrorString = image->mLastError;
            return false;
        }
        if (recipe.encSpec.empty())
            writeCrcReport(banner, *image, crc.first, crc.second);
    }

    // A chip without flash has no geometry (0): its image is kept as it is.
    const unsigned long blockSize = std::max<int32_t>(chip.getFlashBlockSize(), 1);
    const unsigned long alignment = std::max<uint32_t>(chip.getFlashAlignment(), 1);
    if (!image->padAndAlign(blockSize, alignment))
    {
        mErrorString = "Unable to pad and align image for flash architecture.";
        return false;
    }
    if (recipe.encSpec.empty())
        return true;
    return encryptImage(*image, recipe.encSpec);
}

// Flattens the image into one block, encrypts it with the named module and replaces all segments
// by a single one at the old lowest address. The specification must be an object with a string
// "module" and an object "spec".
bool RazBuilder::encryptImage(ProgData& image, const std::string& encSpec)
{
    rapidjson::Document document;
    if (!parseJsonObject(document, encSpec) || !document.HasMember("module") || !document["module"].IsString()
        || !document.HasMember("spec") || !document["spec"].IsObject())
    {
        mErrorString = "Unable to decode encryption specification.";
        return false;
    }
    std::string module = document["module"].GetString();
    // Only a leading "Kx" is dropped: "KxABC" loads "ABC", while "ABKx" stays as it is.
    if (module.rfind("Kx", 0) == 0)
        module.erase(0, 2);
    const std::string spec = toCompactJson(document["spec"]);

    boost::shared_ptr<HexSecurity> cipher;
    if (!HexSecurity::getInstance(module.c_str(), cipher))
    {
        mErrorString = (boost::format("Unable to load encryption module: %1%.") % module).str();
        return false;
    }
    uint16_t blockSize = 0;
    // Init also reports the cipher's block size, which the second padding and the buffer size
    // below depend on. Only a result of 1 counts as success here, whereas update and finalize fail
    // on 0.
    if (cipher->init(0, spec.c_str(), &blockSize) != 1)
    {
        mErrorString = (boost::format("Unable to initialize encryption module: %1%.") % module).str();
        return false;
    }
    if (!image.padAndAlign(blockSize, std::max<uint32_t>(mChipDef->getFlashAlignment(), 1)))
    {
        mErrorString = "Unable to pad and align image for flash encryption module.";
        return false;
    }

    // The block fills the image's gaps: a stray segment far from the rest is refused, not filled.
    const uint64_t span = image.getSingleBinaryBlockSize();
    if (span > ProgData::kMaxFilledBlockBytes)
    {
        mErrorString = (boost::format("The image spans %1% bytes from its lowest to its highest address; at most %2% "
                                      "can be encrypted as one block.") %
                        span % ProgData::kMaxFilledBlockBytes)
                           .str();
        return false;
    }
    const std::vector<uint8_t> plain = image.getAsSingleBinaryBlock(0xFF);
    const auto plainSize = static_cast<uint32_t>(plain.size());
    // One spare block leaves room for what finalize adds. With 64 plain bytes and a block size of
    // 16 the buffer holds 80; if update produces 48, finalize gets the remaining 32 bytes,
    // starting at offset 48.
    std::vector<uint8_t> cipherText(static_cast<size_t>(plainSize) + blockSize);
    char cipherError[100] = {};
    uint32_t produced = 0;
    if (cipher->update(plain.data(), plainSize, plainSize, cipherText.data(), &produced) == 0)
    {
        cipher->getLastError(cipherError, sizeof cipherError);
        mErrorString = std::string("Transformation (update) failed: ") + cipherError;
        return false;
    }
    uint32_t finalProduced = 0;
    if (cipher->finalize(blockSize + plainSize - produced, cipherText.data() + produced, &finalProduced) == 0)
    {
        cipher->getLastError(cipherError, sizeof cipherError);
        mErrorString = std::string("Transformation (finalize) failed: ") + cipherError;
        return false;
    }
    // Cuts the buffer to what was really written, for instance 48 + 16 = 64 of 80 bytes, so no
    // unused tail gets into the image.
    cipherText.resize(static_cast<size_t>(produced) + finalProduced);

    // Has to be read before the segments are erased, since the address is derived from them.
    const unsigned int bottom = image.getBottomAddress();
    image.eraseAllSegments();
    if (!image.addSegment(static_cast<int>(bottom), cipherText))
    {
        mErrorString = image.mLastError;
        return false;
    }
    return true;
}

// Writes the mask as nested arrays, one per bank: {{true, false}, {true}} becomes
// [[true,false],[true]].
void RazBuilder::addDoubleArrayValue(const SectorMask& mask, const std::string& name, rapidjson::Document& document)
{
    auto& allocator = document.GetAllocator();
    rapidjson::Value banks(rapidjson::kArrayType);
    for (const auto& bank : mask)
    {
        rapidjson::Value sectors(rapidjson::kArrayType);
        for (bool touched : bank)
            sectors.PushBack(rapidjson::Value(touched), allocator);
        banks.PushBack(sectors, allocator);
    }
    // Removing the name first makes repeated calls replace the value, as AddMember would append a
    // duplicate.
    document.RemoveMember(name.c_str());
    // The name is copied into the document's allocator, so the caller's string need not outlive
    // the document.
    document.AddMember(rapidjson::Value(name.c_str(), allocator), banks, allocator);
}
