// The report on a file of one or more certificate sections: where each certificate and image lies, whether
// the image is complete, and whether its hash matches the one the certificate names.
#include "security/TiCertificateType.h"
#include "security/TiSecureBinaryData.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <algorithm>
#include <sstream>

namespace
{

const char* const kRule = "=================================================";
// Distance from the start of a security-configuration certificate to its image, whatever the
// certificate's own DER length is.
constexpr size_t kSeccfgRegion = 2048;
constexpr size_t kSectionAlignment = 0x1000;
// A DER header is at most 10 bytes: tag, length-of-length, 8 length bytes.
constexpr size_t kDerHeaderMax = 10;

std::string hexOf(uint64_t value)
{
    std::ostringstream text;
    text << std::hex << std::nouppercase << value;
    return text.str();
}

} // namespace

// Walks the sections from offset 0. Each round tests for a certificate header, parses the
// certificate, works out where its image lies, hashes the image and moves to the next section.
// Only security-configuration certificates lead on to another section; after any other type the
// walk ends, because its image is taken to fill the end of the file.
void TiSecureBinaryData::analyze(const Bytes& data, std::ostream& out)
{
    if (data.empty())
    {
        out << "No data found in file.\n";
        return;
    }
    const size_t size = data.size();
    out << "Analyzing binary data (total size: 0x" << hexOf(size) << " bytes)\n" << kRule << "\n";

    size_t pos = 0;
    unsigned count = 0;
    while (pos < size)
    {
        // Only the header is copied for the test: skipping byte by byte must not copy the rest each time.
        const Bytes head(data.begin() + static_cast<std::ptrdiff_t>(pos),
            data.begin() + static_cast<std::ptrdiff_t>(std::min(size, pos + kDerHeaderMax)));
        uint64_t declared = 0;
        if (!TiCertificateParser::isCertificate(head, &declared))
            break;
        // Compared in 64 bits before the length is narrowed to size_t and used for iterators. The
        // subtraction cannot wrap, since the loop condition keeps pos below size.
        if (declared > size - pos)
        {
            out << "  Warning: Certificate length exceeds the data at offset 0x" << hexOf(pos) << "\n";
            break;
        }
        const auto n = static_cast<size_t>(declared);
        TiCertificateParser certificate(Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos),
            data.begin() + static_cast<std::ptrdiff_t>(pos + n)));
        if (!certificate.parse())
        {
            ++pos;
            continue;
        }
        // Counted before the boot sequence is looked up, so the final total includes a certificate
        // that has none.
        ++count;
        out << "\nChunk " << count << ":\n";
        const auto boot = certificate.getBootSequence();
        if (!boot)
        {
            out << "  Warning: No boot sequence found\n";
            break;
        }
        out << "  Certificate at offset 0x" << hexOf(pos) << "\n";
        out << "    DER length: 0x" << hexOf(n) << " bytes\n";

        const bool seccfg = isSecurityConfigurationCertificate(boot->certificateType);
        const size_t rest = size - pos;
        const size_t imageSize = boot->imageSize;
        // For other types the image is located from the end: with 0x3000 bytes left and an image
        // of 0x1000, the region is 0x2000, the certificate plus its padding. If the image size is
        // not smaller than what is left, the image is assumed to start right after the
        // certificate, and the checks below report the shortage.
        const size_t region = seccfg ? kSeccfgRegion : (imageSize < rest ? rest - imageSize : n);
        if (n < region)
        {
            out << "    Padded length: 0x" << hexOf(region) << "\n";
            if (pos + n < size)
                out << "    First padding value: 0x" << hexOf(data[pos + n]) << "\n";
        }
        certificate.printSummary(out);

        const size_t offset = pos + region;
        // Guarded because a 2048-byte region may end past the data; the plain difference would
        // wrap to a huge number.
        const size_t available = offset < size ? size - offset : 0;
        out << "  Data block: offset 0x" << hexOf(offset) << "\n";
        out << "    Expected length (from cert): 0x" << hexOf(imageSize) << " bytes\n";
        out << "    Available length:            0x" << hexOf(available) << " bytes\n";
        // After a security-configuration section, extra data is normal, since `available` counts
        // everything up to the end of the file, later sections included.
        if (available < imageSize)
            out << "    Status: LENGTH MISMATCH - Data truncated!\n";
        else if (imageSize < available)
            out << "    Status: Extra data present (padding or next section)\n";
        else
            out << "    Status: Length matches\n";

        // The offset is tested first so that size - offset cannot wrap. Only when both tests pass
        // may the hash below read imageSize bytes from offset.
        if (offset > size || imageSize > size - offset)
        {
            out << "  Warning: Binary data extends beyond file boundary\n";
        }
        else if (auto hash = Botan::HashFunction::create("SHA-512"))
        {
            hash->update(data.data() + offset, imageSize);
            const std::string calculated = Botan::hex_encode(hash->final(), true);
            out << "  Binary Data Hash (SHA-512):\n";
            out << "    Hashed length: 0x" << hexOf(imageSize) << " bytes\n";
            out << "    Calculated:    " << calculated << "\n";
            const auto integrity = certificate.getImageIntegrity();
            if (integrity && !integrity->hash.empty())
            {
                // Both sides are encoded in upper case, so comparing the strings is the same as
                // comparing the bytes.
                const std::string named = Botan::hex_encode(integrity->hash, true);
                out << "    From cert:     " << named << "\n";
                out << "    Status:        " << (named == calculated ? "MATCH" : "HASH MISMATCH") << "\n";
            }
            else
            {
                out << "    Status:        No hash in certificate\n";
            }
        }

        if (!seccfg)
            break;
        // Sizes from the file may carry the position past the data; the loop then ends.
        const uint64_t next = uint64_t{pos} + region + imageSize;
        if (next >= size)
            break;
        pos = static_cast<size_t>(next);
        // Sections start on 0x1000 boundaries. A certificate at 0 with an image of 0x900 ends at
        // 0x800 + 0x900 = 0x1100; this rounds up to 0x2000 and reports 0xF00 bytes of padding. A
        // position already on a boundary stays put.
        const size_t aligned = (pos + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment;
        // If the boundary lies at or past the end, the position stays unrounded and the header
        // test of the next round decides whether anything follows.
        if (aligned != pos && aligned < size)
        {
            out << "  Padding: 0x" << hexOf(aligned - pos) << " bytes\n";
            pos = aligned;
        }
    }
    out << "\n" << kRule << "\n";
    out << "Found " << count << " certificate(s)\n";
}
