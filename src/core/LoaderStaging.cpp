// A loader stage staged with a generated TI certificate: the image as one block at the address it runs
// from, and its certificate, padded, at the address where the loader expects it.
#include "core/LoaderEntry.h"

#include "security/TiCertificateGenerator.h"
#include "security/TiCertificateParser.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <boost/format.hpp>

namespace
{

// Needs a 64-bit type, as 2^32 is one more than a 32-bit value can hold.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

} // namespace

// `entry.certificate` must be set before the call. The request and the image's span are checked
// before the image is touched; once its segments are erased, a later failure leaves it changed, so
// the caller cannot go on with the old contents after false.
bool stageWithCertificate(ProgData& image, const LoaderEntry& entry, bool print, std::ostream& out, std::string& error)
{
    const StagedCertificateRequest& request = *entry.certificate;
    if (entry.type != "hex" && entry.type != "elf")
    {
        error = (boost::format("A certificate applies to a hex or elf image only, not to '%1%'.") % entry.type).str();
        return false;
    }
    if (!request.type || !request.loadAddress)
    {
        error = "A certificate needs both type and loadaddr.";
        return false;
    }
    // Past this check, a request without signspec is known to ask for a dummy signature, which the
    // else branch further down relies on.
    if (!request.signSpec && !request.dummySignature)
    {
        error = "A certificate needs either signspec or dummy_signature.";
        return false;
    }
    if (!entry.certificateAddress || !entry.loadAddress)
    {
        error = "Missing certificate staging address.";
        return false;
    }

    // The block fills the image's gaps: a stray segment far from the rest is refused, not filled.
    const uint64_t span = image.getSingleBinaryBlockSize();
    // The test has to come before the block is built, because the block's size follows the span
    // and not the number of bytes the image really holds.
    if (span > ProgData::kMaxFilledBlockBytes)
    {
        error = (boost::format("The loader image spans %1% bytes from its lowest to its highest address; at most %2% "
                               "can be staged as one block.") %
                 span % ProgData::kMaxFilledBlockBytes)
                    .str();
        return false;
    }
    // The copy must be taken before the segments are erased. Gaps are filled with zero, and this
    // same block is placed, hashed and measured, so digest and size match the staged bytes, fill
    // included.
    const std::vector<uint8_t> block = image.getAsSingleBinaryBlock(0x00);
    image.eraseAllSegments();
    if (!image.addSegment(static_cast<int>(*entry.loadAddress), block))
    {
        error = image.mLastError;
        return false;
    }

    // Botan returns a null pointer when the algorithm is not available in the build.
    auto sha512 = Botan::HashFunction::create("SHA-512");
    if (!sha512)
    {
        error = "Unable to create SHA-512 hash function.";
        return false;
    }
    sha512->update(block);
    const std::string digest = Botan::hex_encode(sha512->final(), true);

    // Only the exact text "hsm" selects the HSM certificate and core; every other type is handled
    // as an SBL application for the C29 core.
    const bool hsm = *request.type == "hsm";
    TiCertificateGenerator generator;
    generator.setCertificateType(hsm ? TI_CERT_HSM : TI_CERT_SBL_APPLICATION);
    generator.setBootCoreType(hsm ? TiCertificateGenerator::CORE_HSM : TiCertificateGenerator::CORE_C29);
    generator.setImageSize(static_cast<uint32_t>(block.size()));
    // The certificate carries the request's load address, while the block itself was placed at the
    // loader's own load address from the entry.
    generator.setLoadAddress(*request.loadAddress);
    generator.setImageIntegrity(digest, TiCertificateGenerator::SHA512);
    if (request.swrv)
        generator.setSwrv(*request.swrv);
    if (request.signSpec)
    {
        if (!generator.setSigningSpec(*request.signSpec))
        {
            error = generator.getLastError();
            return false;
        }
    }
    else
    {
        // Debug information is set only for a dummy-signed certificate.
        generator.setDebugInfo(TiCertificateGenerator::DBG_SOC_DEFAULT);
    }
    if (!generator.generateCertificate())
    {
        error = generator.getLastError();
        return false;
    }

    const std::vector<uint8_t> der = generator.getCertificateDER();
    // The padding comes from the recipe: the padded certificate must fit the address space before it is
    // allocated.
    const uint64_t remainder = der.size() % request.padding;
    // With 1000 bytes of DER and a padding of 4096, the remainder is 1000 and 3096 more bytes give
    // 4096. This must agree with the size that padCertificate produces.
    const uint64_t padded = der.size() + (remainder == 0 ? 0 : request.padding - remainder);
    // The certificate may end exactly at the top: at 0xFFFFF000 there is room for 4096 bytes, and
    // one more is refused.
    if (padded > kAddressSpace - *entry.certificateAddress)
    {
        error = "Padded certificate reaches past the address space.";
        return false;
    }
    if (!image.addSegment(static_cast<int>(*entry.certificateAddress), padCertificate(der, request.padding)))
    {
        error = image.mLastError;
        return false;
    }

    // Dummy-signed certificates are staged silently. The revision is read back from the unpadded
    // DER, as the request may not name one; if it cannot be read, the placeholder is printed and
    // staging still succeeds.
    if (print && request.signSpec)
    {
        std::string revision = "unreadable";
        TiCertificateParser parser(der);
        if (parser.parse())
            if (const auto value = parser.getSwrvValue())
                revision = std::to_string(*value);
        out << "Staged " << (hsm ? "HSM runtime" : "flash kernel") << " certificate: software revision " << revision
            << std::endl;
    }
    return true;
}
