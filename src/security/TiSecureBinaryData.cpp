/*
 * Loads a signed binary into a program image. The three load overloads form a chain from path to
 * stream to bytes, and the last does the work: extractCertificate parses the certificate at the
 * front, the boot sequence gives the image size and address, and the image is cut from the end of
 * the data. Failures return false or 0 and leave their reason in lastError, which success does not
 * clear, so read it only after a failed call. The parser and imageData stay behind for the later
 * signature and decryption calls.
 */
#include "security/TiSecureBinaryData.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <boost/filesystem/fstream.hpp>

#include <array>
#include <iostream>

TiSecureBinaryData::TiSecureBinaryData(bool littleEndian, int lauInBytes)
    : progData(std::make_unique<ProgData>(littleEndian, lauInBytes))
{
}

TiSecureBinaryData::~TiSecureBinaryData() = default;

bool TiSecureBinaryData::load(const boost::filesystem::path& path, const uint32_t* certificateAddress,
    const uint32_t* loadAddressOverride)
{
    boost::filesystem::ifstream in(path, std::ios::binary);
    if (!in.is_open())
    {
        lastError = "Unable to read file.";
        return false;
    }
    return load(in, certificateAddress, loadAddressOverride);
}

bool TiSecureBinaryData::load(std::istream& in, const uint32_t* certificateAddress, const uint32_t* loadAddressOverride)
{
    Bytes data;
    std::array<char, 65536> chunk{};
    // The last, shorter chunk makes read() fail although bytes arrived, so gcount() decides
    // whether it still counts. With exactly 65536 bytes the first read succeeds and the second
    // ends the loop with a count of 0.
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)
        data.insert(data.end(), chunk.data(), chunk.data() + in.gcount());
    // Reaching the end of the stream sets the eof and fail bits as well, so bad() is the test that
    // singles out a real read error.
    if (in.bad())
    {
        lastError = "Error reading data content.";
        return false;
    }
    return load(data, certificateAddress, loadAddressOverride);
}

// Replaces `parser` once the length has been checked but before parsing. After a parse error the
// member therefore holds the rejected certificate, while an earlier failure leaves the previous
// one in place.
size_t TiSecureBinaryData::extractCertificate(const Bytes& data)
{
    uint64_t length = 0;
    if (!TiCertificateParser::isCertificate(data, &length))
    {
        lastError = "No certificate found.";
        return 0;
    }
    // The header's length comes from the file: it is only used once it lies inside the data.
    if (length > data.size())
    {
        lastError = "Certificate length exceeds the data.";
        return 0;
    }
    const auto n = static_cast<size_t>(length);
    parser = std::make_unique<TiCertificateParser>(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!parser->parse())
    {
        lastError = "Failed to parse certificate";
        return 0;
    }
    return n;
}

// The steps depend on each other: the certificate length bounds the image size, and the checked
// image size is what makes the iterator arithmetic below valid. State is not rolled back, so after
// a late failure imageData, loadAddress and any segment already added remain.
bool TiSecureBinaryData::load(const Bytes& data, const uint32_t* certificateAddress, const uint32_t* loadAddressOverride)
{
    const size_t certificateLength = extractCertificate(data);
    if (certificateLength == 0)
        return false;
    const auto boot = parser->getBootSequence();
    if (!boot)
    {
        lastError = "Certificate does not contain the boot sequence entry.";
        return false;
    }
    // The image follows the certificate; a size that reaches into it (or past the file) is a lie.
    if (boot->imageSize > data.size() - certificateLength)
    {
        lastError = "Image size exceeds the data after the certificate.";
        return false;
    }
    loadAddress = loadAddressOverride != nullptr ? *loadAddressOverride : boot->loadAddress;
    // Everything before the image, that is certificate and padding. For a file of 0x3000 bytes and
    // an image of 0x1000 it is 0x2000, and those 0x2000 bytes are what goes to certificateAddress.
    const size_t regionLength = data.size() - boot->imageSize;
    imageData.assign(data.begin() + static_cast<std::ptrdiff_t>(regionLength), data.end());

    // A segment the image refuses (say, a certificate given the image's own address) would otherwise be
    // missing from a loaded image that reports success.
    if (!progData->addSegment(static_cast<int>(loadAddress), imageData))
    {
        lastError = progData->mLastError;
        return false;
    }
    if (certificateAddress != nullptr
        && !progData->addSegment(static_cast<int>(*certificateAddress),
            Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(regionLength))))
    {
        lastError = progData->mLastError;
        return false;
    }
    // Runs after both segments have been added, so that it covers the certificate as well as the
    // image.
    if (!progData->consolidate())
    {
        lastError = progData->mLastError;
        return false;
    }
    return true;
}

TiSecureBinaryData::Bytes TiSecureBinaryData::getRawCertificate() const
{
    return parser ? parser->rawData : Bytes();
}

bool TiSecureBinaryData::signatureIsValid(const std::string& expectedFingerprint) const
{
    // Without a parsed certificate the result is false, the same as for a signature that fails.
    return parser && parser->verifySignature(expectedFingerprint);
}

std::string TiSecureBinaryData::getHash(const Bytes& data)
{
    try
    {
        auto hash = Botan::HashFunction::create("SHA-512");
        // Thrown only to reach the handler below, so that a missing algorithm and a failed
        // computation end in the same way.
        if (!hash)
            throw std::runtime_error("Hash algorithm not found or not supported");
        hash->update(data);
        return Botan::hex_encode(hash->final(), true);
    }
    catch (const std::exception& error)
    {
        std::cerr << "Error calculating hash: " << error.what() << "\n";
        return "";
    }
}
