// F29x image processing: the image cut into its domains, each domain's certificate kept or made anew,
// CPU1, CPU3 and HSM images encrypted when asked, and the security-configuration blocks checked.
#include "core/C29ImageSupport.h"
#include "core/RazBuilder.h"
#include "hex/AesPkcs11Spec.h"
#include "image/JsonParse.h"
#include "security/TiCertificateGenerator.h"
#include "security/TiCertificateParser.h"
#include "security/seccfg/TiC29SecurityConfig.h"

#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/mem_ops.h>

#include <boost/format.hpp>

#include <algorithm>
#include <iostream>
#include <set>

namespace {

using Bytes = std::vector<uint8_t>;
using c29image::encryptC29Image;
using c29image::imageMatchesHash;

// Written into the certificates of SECCFG domains in place of the address at which the block lies
// in the image.
constexpr uint32_t kSeccfgLoadAddress = 0x10001000;
constexpr size_t kSeccfgBytes = 0x800;
// Cut from the end of the CPU2 block before it is certified: 0x800 - 16 leaves 0x7F0 bytes.
constexpr size_t kCpu2SeccfgTrailer = 16;

bool endsWith(const std::string& text, const std::string& tail)
{
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The other domains stay in plaintext even when the recipe asks for encryption.
bool isEncryptableDomain(const std::string& domain)
{
    return domain == "CPU1" || domain == "CPU3" || domain == "HSM";
}

// Any name other than the first two yields the CPU3 type, so callers have to check the name
// beforehand, as `newCertificate` and `checkSeccfgBlocks` do.
TiCertificateType seccfgCertificateType(const std::string& domain)
{
    return domain == "CPU1_SECCFG" ? TI_CERT_SECCFG_CPU1
        : domain == "CPU2_SECCFG"  ? TI_CERT_SECCFG_CPU2
                                   : TI_CERT_SECCFG_CPU3;
}

// Fills up with 0xFF to the next multiple: 100 bytes with a multiple of 16 become 100 + 16 - 4 =
// 112. A multiple of 0 or 1 changes nothing, which also avoids a division by zero.
void padTo(Bytes& bytes, size_t multiple)
{
    if (multiple > 1 && bytes.size() % multiple != 0)
        bytes.resize(bytes.size() + multiple - bytes.size() % multiple, 0xFF);
}

// An empty result means that Botan offers no SHA-512; `newCertificate` tests for it on the first
// hash it takes.
std::string sha512Hex(const Bytes& data)
{
    const auto hash = Botan::HashFunction::create("SHA-512");
    if (!hash)
        return {};
    hash->update(data);
    return Botan::hex_encode(hash->final());
}

// What the certificate specification says about new certificates.
struct CertificateSettings
{
    std::string signingSpec;
    // When empty, any signer is accepted for a certificate found in the image.
    std::string expectedFingerprint;
    // A negative value means that no number was given, and `newCertificate` then sets none.
    int64_t swrv = -1;

    // Unlike a plain memset on memory about to be freed, Botan's scrub is not optimised away.
    ~CertificateSettings() { Botan::secure_scrub_memory(signingSpec.data(), signingSpec.size()); }
};

// An empty specification is valid and leaves the defaults. Members that are missing or of another
// type are passed over in the same way; only a text that is no JSON object is an error.
bool readCertificateSettings(const std::string& certSpec, CertificateSettings& settings, std::string& error)
{
    if (certSpec.empty())
        return true;
    rapidjson::Document document;
    // Declared after the document and so destroyed before it, on the error path too, while the
    // document's values still exist.
    aespkcs11::DocumentWiper wiper(document);
    try
    {
        if (!parseJson(document, certSpec) || !document.IsObject())
            throw std::runtime_error("the text is no JSON object");
        const auto sign = document.FindMember("signspec");
        if (sign != document.MemberEnd() && sign->value.IsObject())
            settings.signingSpec = toCompactJson(sign->value);
        const auto fingerprint = document.FindMember("sign-pubkey-fp");
        if (fingerprint != document.MemberEnd() && fingerprint->value.IsString())
            settings.expectedFingerprint.assign(fingerprint->value.GetString(), fingerprint->value.GetStringLength());
        const auto swrv = document.FindMember("swrv");
        if (swrv != document.MemberEnd() && swrv->value.IsInt64())
            settings.swrv = swrv->value.GetInt64();
    }
    catch (const std::exception& e)
    {
        error = std::string("Exception during JSON deserialization: ") + e.what();
        return false;
    }
    return true;
}

// One domain's outcome for a certificate found in its area.
enum class Verdict
{
    // The certificate and the image go into the package as they were found.
    Keep,
    // `newCertificate` makes a new one from the bytes supplied.
    Replace,
    // Processing of the whole image stops with the error text set.
    Fail
};

// Compares the certificate with the image bytes first, then looks at the signer and at the
// encryption request. `reason` is filled only for a mismatch that a new certificate can cure,
// `error` only for Fail.
Verdict judgeCertificate(const TiCertificateParser& parser, const std::string& domain, const Bytes& image,
    const std::string& expectedFingerprint, bool encryptDomain, std::string& reason, std::string& error)
{
    const auto boot = parser.getBootSequence();
    const auto integrity = parser.getImageIntegrity();
    const auto fwEncryption = parser.getFwEncryption();
    const auto fwIntegrity = parser.getFwEncImageIntegrity();
    // Needs both extensions: the boot sequence gives the number of bytes to hash, the image
    // integrity gives the hash.
    const bool plainMatches = boot && integrity
        && imageMatchesHash(image, boot->imageSize, integrity->hashType, integrity->hash);
    // A firmware encryption extension marks a certificate made for an encrypted image. Such a
    // certificate holds two hashes, one of the plaintext and one of the ciphertext, which lets the
    // cases below tell which of the two was supplied.
    const bool forEncrypted = fwEncryption.has_value();
    const bool encryptedMatches = forEncrypted && fwIntegrity
        && imageMatchesHash(image, fwIntegrity->encryptedImageSize, fwIntegrity->hashType, fwIntegrity->hash);
    const bool signerAccepted = expectedFingerprint.empty() || parser.verifySignature(expectedFingerprint);

    // The plaintext is at hand, so the certificate, and the ciphertext if asked for, can be made
    // again from it.
    if (forEncrypted && !encryptedMatches && plainMatches)
    {
        reason = "it describes the encrypted image, not the plaintext image supplied";
        return Verdict::Replace;
    }
    if (forEncrypted && !encryptedMatches)
    {
        error = (boost::format("The %1% certificate matches neither the image it carries nor that image encrypted. "
                               "Supply the plaintext image.")
            % domain)
                    .str();
        return Verdict::Fail;
    }
    if (!forEncrypted && !plainMatches)
    {
        reason = "it does not match the image";
        return Verdict::Replace;
    }
    // From here on the certificate matches the bytes supplied, so only the signer and the
    // encryption request are left to decide.
    if (!encryptDomain && signerAccepted)
        return Verdict::Keep;
    // An accepted signer gets this far only when encryption was requested, and encrypting the
    // ciphertext once more would hide the real image.
    if (forEncrypted && signerAccepted)
    {
        error = (boost::format("The %1% image is encrypted already; leave out --encrypt to keep its certificate.")
            % domain)
                    .str();
        return Verdict::Fail;
    }
    // The signer was not accepted. A new certificate would have to state the plaintext's hash, and
    // only the ciphertext is at hand.
    if (forEncrypted)
    {
        error = (boost::format("The %1% image carries a certificate for an encrypted image that the signing key did "
                               "not sign; it cannot be signed again. Supply the plaintext image, or one signed with "
                               "this key.")
            % domain)
                    .str();
        return Verdict::Fail;
    }
    // A matching plaintext image that is either to be encrypted or signed by another key. `reason`
    // stays empty, and the caller picks its banner line by the encryption request.
    return Verdict::Replace;
}

} // namespace

namespace {

// The working state of one call: what the recipe asks and what the SECCFG blocks said so far.
struct C29Processing
{
    // Keeps references, so the recipe and the chip definition must outlive this object.
    C29Processing(const RazBuilderRecipe& recipe, ChipDef& chip) : recipe(recipe), chip(chip) {}
    C29Processing(const C29Processing&) = delete;
    C29Processing& operator=(const C29Processing&) = delete;

    const RazBuilderRecipe& recipe;
    ChipDef& chip;
    CertificateSettings settings;
    bool encrypt = false;
    rapidjson::Document encryptionSpec;
    // Zero until the CPU1_SECCFG block has been validated; the CPU2 and CPU3 blocks are checked
    // against it.
    uint32_t ssuMode = 0;
    std::string error;

    ~C29Processing()
    {
        // Runs in the destructor's body, before the members are destroyed, so the document still
        // exists when it is wiped.
        aespkcs11::DocumentWiper wiper(encryptionSpec);
    }

    // Makes the certificate for the domain image `domainImage`; when the domain is encrypted, `cipherText`
    // receives the encrypted image.
    bool newCertificate(const std::string& domain, const ProgData& domainImage, bool encryptDomain,
        Bytes& certificate, Bytes& cipherText)
    {
        TiCertificateGenerator generator;
        // The default for the CPU images; the HSM and SECCFG branches below put their own value in
        // its place.
        uint32_t loadAddress = domainImage.getBottomAddress();
        Bytes plain = domainImage.getAsSingleBinaryBlock(0xFF);
        generator.setBootCoreType(TiCertificateGenerator::CORE_C29);
        TiCertificateGenerator::DebugType debugType = TiCertificateGenerator::DBG_PUBLIC_ENABLE;
        if (domain == "CPU1")
            generator.setCertificateType(TI_CERT_SBL_APPLICATION);
        else if (domain == "CPU3")
            generator.setCertificateType(TI_CERT_CPU3);
        else if (domain == "HSM")
        {
            generator.setCertificateType(TI_CERT_HSM);
            generator.setBootCoreType(TiCertificateGenerator::CORE_HSM);
            debugType = TiCertificateGenerator::DBG_SOC_DEFAULT;
            loadAddress = 0;
        }
        else if (endsWith(domain, "_SECCFG") && domain.size() == 11 && domain.compare(0, 3, "CPU") == 0
            && domain[3] >= '1' && domain[3] <= '3')
        {
            // This check cuts the trailer off the CPU2 block, so it has to run before the hash and
            // the size are taken from `plain`. The condition above admits exactly CPU1_SECCFG,
            // CPU2_SECCFG and CPU3_SECCFG: 3 + 1 + 7 = 11 characters.
            if (!checkSeccfgForCertificate(domain, plain))
                return false;
            generator.setCertificateType(seccfgCertificateType(domain));
            loadAddress = kSeccfgLoadAddress;
        }
        else
        {
            error = (boost::format("Unsupported certificate type: %s") % domain).str();
            return false;
        }

        const std::string plainHash = sha512Hex(plain);
        if (plainHash.empty())
        {
            error = "Unable to create SHA-512 hash function.";
            return false;
        }
        // This hash covers the plaintext even when the domain is encrypted; the ciphertext gets
        // its own hash and size below. `judgeCertificate` relies on the pair to recognise a
        // plaintext image that comes with a certificate for its encrypted form.
        generator.setImageIntegrity(plainHash, TiCertificateGenerator::SHA512);
        if (encryptDomain)
        {
            Bytes iv;
            std::string reason;
            if (!encryptC29Image(encryptionSpec, plain, iv, cipherText, reason))
            {
                error = (boost::format("Unable to encrypt the %1% image. %2%") % domain % reason).str();
                return false;
            }
            generator.setFwEncryption(Botan::hex_encode(iv), "0000", false);
            generator.setFwEncImageIntegrity(sha512Hex(cipherText), static_cast<uint32_t>(cipherText.size()),
                TiCertificateGenerator::SHA512);
        }
        generator.setDebugInfo(debugType);
        // Keeps the low 32 bits and reinterprets them as signed, so 0x80000001 is passed on as
        // -2147483647.
        if (settings.swrv >= 0)
            generator.setSwrv(static_cast<int32_t>(static_cast<uint32_t>(settings.swrv)));
        // The plaintext's size, also for an encrypted domain.
        generator.setImageSize(static_cast<uint32_t>(plain.size()));
        generator.setLoadAddress(loadAddress);
        if ((!settings.signingSpec.empty() && !generator.setSigningSpec(settings.signingSpec))
            || !generator.generateCertificate())
        {
            error = generator.getLastError();
            return false;
        }
        certificate = generator.getCertificateDER();
        return true;
    }

    // A SECCFG block that gets a certificate: its size, and its checks with the CPU1 block's SSU mode.
    bool checkSeccfgForCertificate(const std::string& domain, Bytes& plain)
    {
        // The exact size also guarantees that the trailer can be cut off below without wrapping
        // around.
        if (plain.size() != kSeccfgBytes)
        {
            error = (boost::format("%1% has unexpected size: %2% (expected 0x800).") % domain % plain.size()).str();
            return false;
        }
        TiC29SecurityConfig checker;
        if (domain == "CPU1_SECCFG")
        {
            if (!checker.loadSecurityConfig(TI_CERT_SECCFG_CPU1, plain))
            {
                error = (boost::format("Unable to load CPU1 SecCfg: %1%.") % checker.lastError).str();
                return false;
            }
            // Only the recipe's permission for irreversible settings waives the owner check on
            // this route; `checkSeccfgBlocks` accepts the SECCFG permission as well.
            checker.ownerCheckWaived = recipe.allowIrreversible;
            if (!checker.validateSecurityConfig(0))
            {
                error = (boost::format("Unable to validate CPU1 SecCfg: %1%.") % checker.lastError).str();
                return false;
            }
            ssuMode = checker.getSsuMode();
        }
        else
        {
            // The mode is set only by the branch above, so CPU1_SECCFG has to pass through here
            // earlier in the same call.
            if (ssuMode == 0)
            {
                error = domain + " encountered before CPU1_SECCFG; cannot validate.";
                return false;
            }
            if (!checker.loadSecurityConfig(seccfgCertificateType(domain), plain)
                || !checker.validateSecurityConfig(ssuMode))
            {
                error = (boost::format("Unable to validate %1%: %2%.") % domain % checker.lastError).str();
                return false;
            }
        }
        if (recipe.printSeccfgInfo)
            checker.printSecuritySummary(std::cout);
        // Comes after loading and validation, which take the full 0x800 bytes. Hash and image size
        // then cover 0x7F0 bytes.
        if (domain == "CPU2_SECCFG")
            plain.resize(plain.size() - kCpu2SeccfgTrailer);
        return true;
    }
};

// Where the image's data lies against the domains' flash ranges and certificate areas.
struct DomainCoverage
{
    // True when at least one segment overlaps a domain's flash range or certificate area.
    bool anyInside = false;
    // The first stretch that lies in no domain: its start address and its length in bytes.
    bool anyOutside = false;
    uint32_t outsideAddress = 0;
    uint64_t outsideLength = 0;
};

// Works in address units with half-open ranges: it collects what the domains cover, then walks
// each segment across the sorted ranges until it meets an address that none of them holds.
DomainCoverage domainCoverage(const ProgData& image, ChipDef& chip)
{
    // At least 1, because it is used as a divisor below.
    const uint64_t lau = static_cast<uint64_t>(std::max(chip.getLauInBytes(), 1u));
    // Covered address ranges in units, [start, end).
    std::vector<std::pair<uint64_t, uint64_t>> covered;
    for (const std::string& domain : chip.getDomainTags())
    {
        uint32_t start = 0;
        uint32_t size = 0;
        // A flash range's size is in address units already, while a certificate area's size is in
        // bytes and is converted, rounding up: with two-byte units, 5 bytes take 3 units.
        if (chip.getCpuFlashAddressRange(domain, start, size))
            covered.emplace_back(start, uint64_t{start} + size);
        if (chip.getCertificateAddressRange(domain, start, size))
            covered.emplace_back(start, uint64_t{start} + (uint64_t{size} + lau - 1) / lau);
    }
    // Both walks below rely on ascending start addresses.
    std::sort(covered.begin(), covered.end());
    DomainCoverage coverage;
    for (const auto& [segmentStart, bytes] : image.mSegments)
    {
        const uint64_t segmentEnd = uint64_t{segmentStart} + (bytes.size() + lau - 1) / lau;
        // Ranges that merely touch do not count as overlapping, since the ends are exclusive.
        coverage.anyInside = coverage.anyInside || std::any_of(covered.begin(), covered.end(), [&](const auto& range) {
            return range.first < segmentEnd && range.second > segmentStart;
        });
        // Only the first uncovered stretch is reported, but the loop goes on because a later
        // segment can still set `anyInside`.
        if (coverage.anyOutside)
            continue;
        uint64_t cursor = segmentStart;
        // Moves the cursor to the end of gapless coverage. With ranges 0x100-0x200 and
        // 0x200-0x300, a segment 0x180-0x320 takes it to 0x200 and then 0x300, where the uncovered
        // part starts.
        for (const auto& [start, end] : covered)
        {
            if (cursor >= segmentEnd || start > cursor)
                break;
            // The maximum keeps the cursor from going back when a range ends before it, as one
            // lying below the segment does.
            cursor = std::max(cursor, end);
        }
        if (cursor >= segmentEnd)
            continue;
        // Up to the next covered range, or the segment's end.
        uint64_t stretchEnd = segmentEnd;
        for (const auto& [start, end] : covered)
        {
            if (start > cursor)
            {
                stretchEnd = std::min(stretchEnd, start);
                break;
            }
        }
        coverage.anyOutside = true;
        coverage.outsideAddress = static_cast<uint32_t>(cursor);
        const uint64_t offset = (cursor - segmentStart) * lau;
        // The segment's end was rounded up to whole units, so the length is capped at the bytes
        // really there: 5 bytes in two-byte units span 3 units, or 6 bytes, and 5 is reported.
        coverage.outsideLength = std::min<uint64_t>((stretchEnd - cursor) * lau, bytes.size() - offset);
    }
    return coverage;
}

} // namespace

// Empties `image` and fills it again domain by domain from a copy: the data is cut out, padded,
// certified, encrypted if asked, and added back. `mChipDef` must be set. After a failure `image`
// holds only what had been added up to then.
bool RazBuilder::processBinaryC29(boost::shared_ptr<ProgData>& image, std::ostream& banner, RazBuilderRecipe& recipe)
{
    ChipDef& chip = *mChipDef;
    const ProgData source(*image);
    image->eraseAllSegments();
    // Data that no domain takes would not be programmed: refused, as a C2000 image's data outside the flash
    // sectors is, rather than left out of a package that is then reported as written. An image with no data
    // in any domain is refused below as carrying no programming data.
    const DomainCoverage coverage = domainCoverage(source, chip);
    // Data outside the domains is refused here only if some lies inside them too; with none
    // inside, the loop below finds no data and the later test for an empty image gives the
    // message.
    if (coverage.anyInside && coverage.anyOutside)
    {
        mErrorString = (boost::format("Sector violation (0x%X, len=0x%X).") % coverage.outsideAddress
            % coverage.outsideLength).str();
        return false;
    }
    C29Processing work(recipe, chip);
    if (!c29image::parseC29EncryptionSpec(recipe.certSpec, work.encrypt, work.encryptionSpec, mErrorString)
        || !readCertificateSettings(recipe.certSpec, work.settings, mErrorString))
        return false;

    const bool littleEndian = chip.isLittleEndian();
    const int lau = static_cast<int>(chip.getLauInBytes());
    // A chip without a usable block size gets 1, which turns the padding off.
    const size_t flashBlock = static_cast<size_t>(std::max<int32_t>(chip.getFlashBlockSize(), 1));
    const std::vector<std::string> domains = chip.getDomainTags();
    std::set<std::string> present;
    rapidjson::Document certified(rapidjson::kObjectType);
    auto& allocator = certified.GetAllocator();

    // Copies a finished domain into the result and, on failure, moves the image's error text to
    // `mErrorString`.
    auto addSegments = [&](const ProgData& from) {
        for (const auto& [address, bytes] : from.mSegments)
        {
            if (!image->addSegment(static_cast<int>(address), bytes))
            {
                mErrorString = image->mLastError;
                return false;
            }
        }
        return true;
    };

    for (const std::string& domain : domains)
    {
        ProgData domainImage(littleEndian, lau);
        uint32_t rangeStart = 0;
        uint32_t rangeLength = 0;
        if (!chip.getCpuFlashAddressRange(domain, rangeStart, rangeLength))
            continue;
        // The range length is in address units and the block length in bytes, hence the factor. An
        // empty block means that the image has nothing for this domain, which then does not count
        // as present.
        Bytes bytes = source.getBinaryBlock(rangeStart, rangeLength * static_cast<uint32_t>(lau), 0x00);
        if (bytes.empty())
            continue;
        present.insert(domain);
        // The padding comes before the certificate is judged or made, so the hashes cover the
        // padded bytes that go into the package.
        padTo(bytes, flashBlock);
        const bool encryptDomain = work.encrypt && isEncryptableDomain(domain);
        // AES works on 16-byte blocks. When the flash block is a multiple of 16 already, this adds
        // nothing.
        if (encryptDomain)
            padTo(bytes, 16);
        if (!domainImage.addSegment(static_cast<int>(rangeStart), bytes))
        {
            mErrorString = domainImage.mLastError;
            return false;
        }
        // Taken before any encryption, so it is the length of the padded plaintext.
        const auto imageLength = static_cast<uint64_t>(bytes.size());

        uint32_t areaStart = 0;
        uint32_t areaSize = 0;
        // Without a certificate area the padded data is passed on alone, and a SECCFG block is
        // then validated by `checkSeccfgBlocks`.
        if (!chip.getCertificateAddressRange(domain, areaStart, areaSize))
        {
            if (!addSegments(domainImage))
                return false;
            continue;
        }

        Bytes certificate = source.getBinaryBlock(areaStart, areaSize, 0x00);
        bool replaced = false;
        bool keep = false;
        std::string reason;
        // An empty area, or one that holds something other than a certificate, counts as having
        // none, and a new certificate is made.
        if (!certificate.empty() && TiCertificateParser::isCertificate(certificate))
        {
            TiCertificateParser parser(certificate);
            if (!parser.parse())
            {
                mErrorString = "Unable to parse certificate.";
                return false;
            }
            const Verdict verdict = judgeCertificate(parser, domain, bytes, work.settings.expectedFingerprint,
                encryptDomain, reason, mErrorString);
            if (verdict == Verdict::Fail)
                return false;
            keep = verdict == Verdict::Keep;
            replaced = verdict == Verdict::Replace;
            if (keep)
            {
                banner << domain << " certificate detected.\n";
                parser.printBannerSummary(banner);
                if (recipe.printCertInfo)
                    parser.printSummary(std::cout);
            }
        }

        if (!keep)
        {
            Bytes cipherText;
            if (!work.newCertificate(domain, domainImage, encryptDomain, certificate, cipherText))
            {
                mErrorString = work.error;
                return false;
            }
            // Parsed only for the banner and the summary, so a failure here just leaves them out.
            TiCertificateParser parser(certificate);
            const bool parsed = parser.parse();
            padTo(certificate, flashBlock);
            // The certificate must stay in its area: beyond it, it would overlap the image.
            if (certificate.size() > areaSize)
            {
                mErrorString = (boost::format("The new %1% certificate is %2% bytes long; its certificate area holds "
                                              "%3% bytes.")
                    % domain % certificate.size() % areaSize)
                                   .str();
                return false;
            }
            if (encryptDomain)
            {
                // The ciphertext takes the plaintext's place only now, because `newCertificate`
                // reads the plaintext from `domainImage`.
                domainImage.eraseAllSegments();
                if (!domainImage.addSegment(static_cast<int>(rangeStart), cipherText))
                {
                    mErrorString = domainImage.mLastError;
                    return false;
                }
            }
            // A reason from `judgeCertificate` comes first. Without one, the replacement was due
            // either to the encryption request or, failing that, to the signer.
            if (replaced && !reason.empty())
                banner << domain << " certificate replaced (" << reason << ").\n";
            else if (replaced && encryptDomain)
                banner << domain << " certificate replaced (the image is encrypted).\n";
            else if (replaced)
                banner << domain << " certificate replaced (signature was not valid).\n";
            else
                banner << domain << " certificate added.\n";
            if (encryptDomain)
                banner << domain << " image encrypted (AES-256-CBC).\n";
            if (parsed)
            {
                parser.printBannerSummary(banner);
                if (recipe.printCertInfo)
                    parser.printSummary(std::cout);
            }
        }

        if (!domainImage.addSegment(static_cast<int>(areaStart), certificate))
        {
            mErrorString = domainImage.mLastError;
            return false;
        }
        // The four numbers are the certificate's address and byte length, then the image's address
        // and byte length.
        rapidjson::Value entry(rapidjson::kArrayType);
        entry.PushBack(rapidjson::Value(static_cast<uint64_t>(areaStart)), allocator);
        entry.PushBack(rapidjson::Value(static_cast<uint64_t>(certificate.size())), allocator);
        entry.PushBack(rapidjson::Value(static_cast<uint64_t>(rangeStart)), allocator);
        entry.PushBack(rapidjson::Value(imageLength), allocator);
        // AddMember does not look for an existing name, so removing it first keeps one entry for
        // each domain.
        certified.RemoveMember(domain.c_str());
        certified.AddMember(rapidjson::Value(domain.c_str(), allocator), entry, allocator);
        if (!addSegments(domainImage))
            return false;
    }

    // Looks at the rebuilt image, so it has to follow the loop that fills it.
    if (!checkSeccfgBlocks(*image, present, recipe))
        return false;
    if (image->mSegments.empty())
    {
        mErrorString = "No programming data detected for selected CPU(s).";
        return false;
    }
    return recordC29Results(present, certified, recipe);
}

// The SECCFG blocks must be there all together or not at all. On chips without certificate areas
// this also demands the recipe's permission and validates the blocks, which otherwise happens when
// their certificates are made.
bool RazBuilder::checkSeccfgBlocks(const ProgData& image, const std::set<std::string>& present,
    const RazBuilderRecipe& recipe)
{
    ChipDef& chip = *mChipDef;
    std::vector<std::string> seccfgDomains;
    for (const std::string& domain : chip.getDomainTags())
    {
        if (endsWith(domain, "_SECCFG"))
            seccfgDomains.push_back(domain);
    }
    const bool anyPresent = std::any_of(seccfgDomains.begin(), seccfgDomains.end(),
        [&](const std::string& domain) { return present.count(domain) != 0; });
    if (!anyPresent)
        return true;
    for (const std::string& domain : seccfgDomains)
    {
        if (present.count(domain) != 0)
            continue;
        uint32_t start = 0;
        uint32_t length = 0;
        const std::string where
            = chip.getCpuFlashAddressRange(domain, start, length) ? (boost::format(" at 0x%08X") % start).str() : "";
        // The expected address is added to the message when the chip definition has one for the
        // domain.
        mErrorString = domain + " seccfg block missing" + where
            + "; the binary's flash bank mode likely does not match --target. No raz written.";
        return false;
    }
    uint32_t areaStart = 0;
    uint32_t areaSize = 0;
    // With certificate areas the blocks were checked as certificate domains.
    if (chip.getCertificateAddressRange("CPU1_SECCFG", areaStart, areaSize))
        return true;
    if (!recipe.allowSeccfg)
    {
        mErrorString = "The image carries a security configuration; enable 'Allow Security Configuration "
                       "Programming' (--allow-seccfg) to program it.";
        return false;
    }
    uint32_t ssuMode = 0;
    for (size_t k = 0; k < seccfgDomains.size(); ++k)
    {
        const std::string& domain = seccfgDomains[k];
        // Needed because `seccfgCertificateType` would treat an unknown name as CPU3.
        if (domain != "CPU1_SECCFG" && domain != "CPU2_SECCFG" && domain != "CPU3_SECCFG")
        {
            mErrorString = "The target description names an unknown seccfg domain: " + domain + ".";
            return false;
        }
        uint32_t start = 0;
        uint32_t length = 0;
        // The result needs no test: all SECCFG domains are present at this point, and a domain
        // counts as present only if it has a flash range.
        chip.getCpuFlashAddressRange(domain, start, length);
        const uint32_t bytes = length * chip.getLauInBytes();
        Bytes block = image.getBinaryBlock(start, bytes, 0xFF);
        // Brings a short block to the full range, so the checker gets the same size whatever the
        // image holds.
        block.resize(bytes, 0xFF);
        TiC29SecurityConfig checker;
        if (!checker.loadSecurityConfig(seccfgCertificateType(domain), block))
        {
            mErrorString = (boost::format("Unable to load %1%: %2%.") % domain % checker.lastError).str();
            return false;
        }
        // The first SECCFG domain supplies the mode for the others, so the chip's domain list has
        // to name CPU1_SECCFG ahead of them.
        if (k == 0)
        {
            checker.ownerCheckWaived = recipe.allowIrreversible || recipe.allowSeccfg;
            if (!checker.validateSecurityConfig(0))
            {
                mErrorString = (boost::format("Unable to validate CPU1 SecCfg: %1%.") % checker.lastError).str();
                return false;
            }
            ssuMode = checker.getSsuMode();
        }
        else if (!checker.validateSecurityConfig(ssuMode))
        {
            mErrorString = (boost::format("Unable to validate %1%: %2%.") % domain % checker.lastError).str();
            return false;
        }
        if (recipe.printSeccfgInfo)
            checker.printSecuritySummary(std::cout);
    }
    return true;
}

// Writes the results into the recipe texts that `extend` later stores as notes. The loader text
// comes first because its "mode" is copied into the global text; it stays changed if the global
// step fails.
bool RazBuilder::recordC29Results(const std::set<std::string>& present, rapidjson::Document& certified,
    RazBuilderRecipe& recipe)
{
    if (recipe.loaders.empty())
    {
        mErrorString = "Failed to process loader JSON: the recipe has no loader";
        return false;
    }
    std::string topMode;
    try
    {
        rapidjson::Document loader;
        if (!parseJsonObject(loader, recipe.loaders[0]))
            throw std::runtime_error("the loader text is no JSON object");
        auto& allocator = loader.GetAllocator();
        // Created when missing, because the index access below asserts that the member exists.
        if (!loader.HasMember("settings"))
            loader.AddMember("settings", rapidjson::Value(rapidjson::kObjectType), allocator);
        rapidjson::Value& settings = loader["settings"];
        if (!settings.IsObject())
            throw std::runtime_error("'settings' is no JSON object");
        const auto mode = settings.FindMember("mode");
        if (mode != settings.MemberEnd() && mode->value.IsString())
            topMode.assign(mode->value.GetString(), mode->value.GetStringLength());
        // A block left from an earlier run is dropped first, as adding would leave two members of
        // the same name.
        settings.RemoveMember("certified_blocks");
        // A deep copy into the loader document's allocator, since `certified` keeps its values in
        // an allocator of its own.
        settings.AddMember("certified_blocks", rapidjson::Value(certified, allocator), allocator);
        recipe.loaders[0] = toCompactJson(loader);
    }
    catch (const std::exception& e)
    {
        mErrorString = std::string("Failed to process loader JSON: ") + e.what();
        return false;
    }
    try
    {
        rapidjson::Document global;
        if (!parseJsonObject(global, recipe.global))
            throw std::runtime_error("the global text is no JSON object");
        auto& allocator = global.GetAllocator();
        rapidjson::Value names(rapidjson::kArrayType);
        // The set yields the names in sorted order, for instance CPU1, CPU1_SECCFG, CPU3, HSM,
        // whatever order the chip definition lists them in.
        for (const std::string& domain : present)
            names.PushBack(rapidjson::Value(domain.c_str(), allocator), allocator);
        global.RemoveMember("active_domains");
        global.AddMember("active_domains", names, allocator);
        // Without a mode in the loader settings, a "top_mode" already in the global text stays as
        // it is.
        if (!topMode.empty())
        {
            global.RemoveMember("top_mode");
            global.AddMember("top_mode", rapidjson::Value(topMode.c_str(), allocator), allocator);
        }
        recipe.global = toCompactJson(global);
    }
    catch (const std::exception& e)
    {
        mErrorString = std::string("Failed to process global JSON: ") + e.what();
        return false;
    }
    return true;
}
