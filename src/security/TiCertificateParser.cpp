/*
 * Finds an X.509 certificate inside raw bytes and decodes TI extensions into optional records.
 * parse() first settles the certificate, then walks the raw bytes for object identifiers under the
 * TI arc instead of asking Botan for its parsed extension list. A hit with a usable OCTET STRING
 * goes to processExtension, which picks the decoder by dotted identifier and stores the record
 * through decodeInto. The getters read those records, so they stay empty until this walk has run.
 */
#include "security/TiCertificateParser.h"

#include <botan/ber_dec.h>
#include <botan/data_src.h>

#include <algorithm>
#include <cstring>

namespace {

using Bytes = TiCertificateParser::Bytes;

// A read-only view of bytes for Botan's decoders: candidates of a whole image are tried without copying
// the rest of the image each time.
class ByteView : public Botan::DataSource
{
public:
    // The view does not own the bytes, so the buffer must outlive it. findCertificate keeps a view
    // for one decoding attempt.
    ByteView(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    size_t read(uint8_t out[], size_t length) override
    {
        // mOffset never passes mSize, so the subtraction cannot wrap. With 10 bytes, offset 8 and
        // a request for 5, count is 2 and the offset ends at 10.
        const size_t count = std::min(length, mSize - mOffset);
        if (count > 0)
            std::memcpy(out, mData + mOffset, count);
        mOffset += count;
        return count;
    }
    // Compares with what is left instead of adding n to the offset, because that sum could
    // overflow for a huge n.
    bool check_available(size_t n) override { return n <= mSize - mOffset; }
    size_t peek(uint8_t out[], size_t length, size_t peekOffset) const override
    {
        // peekOffset counts from the current read position, not from the start of the view, and
        // the position does not move.
        const size_t left = mSize - mOffset;
        if (peekOffset >= left)
            return 0;
        const size_t count = std::min(length, left - peekOffset);
        std::memcpy(out, mData + mOffset + peekOffset, count);
        return count;
    }
    bool end_of_data() const override { return mOffset == mSize; }
    size_t get_bytes_read() const override { return mOffset; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mOffset = 0;
};

// Compared with the octets that follow an identifier's tag and length byte, so the scan must first
// make sure that at least eight of them are present.
constexpr uint8_t kTiArc[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x26, 0x01};

// Decodes into a fresh record and stores it only on success.
template <typename Record>
bool decodeInto(bool (*decoder)(const Bytes&, Record&), const Bytes& value, std::optional<Record>& member)
{
    Record record;
    // A refused value leaves the member as it was: a malformed repeat does not erase an earlier
    // good record, while a good repeat replaces it.
    if (!decoder(value, record))
        return false;
    member = std::move(record);
    return true;
}

} // namespace

// Copies the bytes and leaves the certificate null; the search waits for parse().
TiCertificateParser::TiCertificateParser(const Bytes& data) : rawData(data)
{
    registerTiOids();
}

// Encodes the certificate back to bytes so that the extension scan has the same kind of input as
// with the other constructor. Inside the initializers the name certificate means the parameter,
// not the member.
TiCertificateParser::TiCertificateParser(const Botan::X509_Certificate& certificate)
    : rawData(certificate.BER_encode()), certificate(std::make_unique<Botan::X509_Certificate>(certificate))
{
    registerTiOids();
}

bool TiCertificateParser::parse()
{
    if (!certificate)
    {
        certificate = findCertificate(rawData);
        if (!certificate)
            return false;
    }
    // The scan starts at the first byte of rawData, not where the certificate was found. Its
    // outcome does not change the result: true means that a certificate is there, even if no TI
    // record was filled.
    extractExtensionsFromRaw(rawData);
    return true;
}

bool TiCertificateParser::isCertificate(const Bytes& data, uint64_t* length)
{
    if (data.size() < 2 || data[0] != 0x30)
        return false;
    // Below 0x80 this byte is the content length itself; otherwise its low bits count the length
    // bytes that follow. For 30 82 05 10, count is 2, value is 0x510 (1296) and the total is 1300.
    const uint8_t first = data[1];
    if (first < 0x80)
    {
        if (length != nullptr)
            *length = uint64_t{first} + 2;
        return true;
    }
    const size_t count = first - 0x80;
    // A count of 0 is the indefinite form, which DER does not allow, and more than 8 bytes would
    // not fit into value.
    if (count < 1 || count > 8 || data.size() < count + 2)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | data[2 + i];
    // With 8 length bytes the header takes 10 bytes, and this is the largest value to which 10 can
    // be added without wrapping.
    if (count == 8 && value > 0xFFFFFFFFFFFFFFF5ULL)
        return false;
    if (length != nullptr)
        *length = count + 2 + value;
    return true;
}

// Collects likely offsets in order of preference and returns the first one that Botan can decode.
// Null means that none could, which includes empty input.
std::unique_ptr<Botan::X509_Certificate> TiCertificateParser::findCertificate(const Bytes& data)
{
    const size_t size = data.size();
    std::vector<size_t> candidates;
    auto add = [&](size_t offset) {
        if (std::find(candidates.begin(), candidates.end(), offset) == candidates.end())
            candidates.push_back(offset);
    };
    if (size > 0 && data[0] == 0x30)
        add(0);
    if (size > 4)
    {
        // The size check above keeps size - 4 from wrapping. For 100 bytes, offsets 0 to 95 are
        // looked at; for large input, 0 to 255.
        const size_t end = std::min<size_t>(size - 4, 256);
        for (size_t i = 0; i < end; ++i)
            if (data[i] == 0x30 && i + 1 < size && (data[i + 1] < 0x80 || data[i + 1] <= 0x84))
                add(i);
    }
    // These offsets are accepted whatever length byte follows, unlike in the loop above. Those
    // already listed are dropped by add, so no offset is decoded twice.
    if (size > 4095)
        for (size_t offset : {0, 4, 8, 16, 32, 64, 128})
            if (offset < size && data[offset] == 0x30)
                add(offset);
    if (candidates.empty())
        candidates.push_back(0);

    for (size_t offset : candidates)
    {
        if (offset >= size)
            continue;
        // Botan reports undecodable bytes by throwing, so an exception here just means that the
        // next candidate gets its turn.
        try
        {
            ByteView source(data.data() + offset, size - offset);
            return std::make_unique<Botan::X509_Certificate>(source);
        }
        catch (...)
        {
        }
    }
    return nullptr;
}

void TiCertificateParser::extractExtensionsFromRaw(const Bytes& data)
{
    const size_t size = data.size();
    size_t i = 0;
    while (i < size)
    {
        if (data[i] != 0x06 || i + 1 >= size)
        {
            ++i;
            continue;
        }
        const size_t c = data[i + 1];
        // The order of the tests matters: c of at least 8 and an end inside the data together keep
        // memcmp within the buffer.
        if (c <= 7 || i + c + 2 >= size || std::memcmp(data.data() + i + 2, kTiArc, sizeof kTiArc) != 0)
        {
            ++i;
            continue;
        }
        try
        {
            Botan::OID oid;
            Botan::BER_Decoder(data.data() + i, c + 2).decode(oid);

            // The value is the first usable OCTET STRING within the look-ahead (a critical flag may sit
            // between).
            const size_t limit = std::min(i + c + 202, size);
            size_t valueStart = 0;
            size_t valueEnd = 0;
            // The test on limit stops limit - 4 from wrapping on tiny input, and the margin keeps
            // data[j + 1] in range. For an identifier with c = 9 at i, the search begins at i +
            // 11; a critical flag 01 01 FF moves the hit to i + 14.
            for (size_t j = i + c + 2; limit >= 4 && j < limit - 4; ++j)
            {
                if (data[j] != 0x04)
                    continue;
                const uint8_t first = data[j + 1];
                if (first < 0x80)
                {
                    if (j + 2 + first <= size)
                    {
                        valueStart = j;
                        valueEnd = j + 2 + first;
                        break;
                    }
                    continue;
                }
                if (first < 0x81 || first > 0x84)
                    continue;
                const size_t count = first - 0x80;
                if (j + 2 + count >= size)
                    continue;
                uint64_t length = 0;
                for (size_t k = 0; k < count; ++k)
                    length = (length << 8) | data[j + 2 + k];
                // At most four length bytes were read, so the 64-bit sum cannot overflow before it
                // is compared with size.
                if (j + 2 + count + length <= size)
                {
                    valueStart = j;
                    valueEnd = j + 2 + count + static_cast<size_t>(length);
                    break;
                }
            }
            // A hit ends at least two bytes past its start, so zero can only mean that nothing was
            // found.
            if (valueEnd == 0)
            {
                ++i;
                continue;
            }
            // The slice starts at the 0x04 tag, so the decoders receive the value still wrapped.
            processExtension(oid, Bytes(data.begin() + static_cast<std::ptrdiff_t>(valueStart),
                                        data.begin() + static_cast<std::ptrdiff_t>(valueEnd)));
            // Jumps over the whole value, even one that no decoder accepted, so bytes inside it
            // are not taken for further identifiers.
            i = valueEnd;
        }
        catch (...)
        {
            ++i;
        }
    }
}

bool TiCertificateParser::processExtension(const Botan::OID& oid, const Bytes& value)
{
    using O = TiOids;
    const std::string id = oid.to_string();
    if (id == O::BOOT_SEQ)
        return decodeInto(&parseBootSequence, value, bootSequence);
    if (id == O::IMAGE_INTEGRITY)
        return decodeInto(&parseImageIntegrity, value, imageIntegrity);
    if (id == O::SWRV)
        return decodeInto(&parseSwrv, value, softwareRevision);
    if (id == O::ENCRYPTION)
        return decodeInto(&parseEncryption, value, encryption);
    if (id == O::KEY_DERIVATION)
        return decodeInto(&parseKeyDerivation, value, keyDerivation);
    // One identifier serves two record types. The keyring decoder gets the value only after the
    // crypto unlock decoder has refused it, so swapping the two could change which record is
    // filled.
    if (id == O::CRYPTO_UNLOCK)
        return decodeInto(&parseCryptoUnlock, value, cryptoUnlock) ||
               decodeInto(&parseKeyringIndex, value, keyringIndex);
    if (id == O::DEBUG_INFO)
        return decodeInto(&parseDebugInfo, value, debugInfo);
    if (id == O::FW_ENCRYPTION)
        return decodeInto(&parseFwEncryption, value, fwEncryption);
    if (id == O::FW_ENC_IMAGE_INTEGRITY)
        return decodeInto(&parseFwEncImageIntegrity, value, fwEncImageIntegrity);
    if (id == O::ENC_AES_KEY)
        return decodeInto(&parseEncryptedKey, value, encryptedAesKey);
    if (id == O::ENC_SMPK_SIGNED_AES)
        return decodeInto(&parseEncryptedKey, value, smpkSignedAesKey);
    if (id == O::ENC_BMPK_SIGNED_AES)
        return decodeInto(&parseEncryptedKey, value, bmpkSignedAesKey);
    if (id == O::AESENC_SMPKH)
        return decodeInto(&parseAesEncryptedData, value, aesEncSmpkh);
    if (id == O::AESENC_SMEK)
        return decodeInto(&parseAesEncryptedData, value, aesEncSmek);
    if (id == O::AESENC_BMPKH)
        return decodeInto(&parseAesEncryptedData, value, aesEncBmpkh);
    if (id == O::AESENC_BMEK)
        return decodeInto(&parseAesEncryptedData, value, aesEncBmek);
    if (id == O::AESENC_USER_OTP)
        return decodeInto(&parseExtendedOtp, value, extendedOtp);
    if (id == O::PLAIN_KEYWR_MIN_VER)
        return decodeInto(&parseKeywriterMinVersion, value, keywriterMinVersion);

    // The table holds addresses of this object's members, so it is built per call and cannot be
    // static. The keywriter version is handled above because it has a record type of its own.
    const std::pair<const char*, std::optional<PlainValue>*> plainValues[] = {
        {O::PLAIN_MPK_OPTIONS, &mpkOptions},     {O::PLAIN_MEK_OPTIONS, &mekOptions},
        {O::PLAIN_KEY_REV, &keyRevision},        {O::PLAIN_MSV, &msv},
        {O::PLAIN_KEY_CNT, &keyCount},           {O::PLAIN_SWREV_HSMRT, &swrevHsmRuntime},
        {O::PLAIN_SWREV_SBL, &swrevSbl},         {O::PLAIN_SWREV_SEC_APP, &swrevSecureApp},
        {O::PLAIN_SWREV_SSU, &swrevSsu},
    };
    for (const auto& [constant, member] : plainValues)
        if (id == constant)
            return decodeInto(&parsePlainValue, value, *member);
    return false;
}

std::optional<uint32_t> TiCertificateParser::getLoadAddress() const
{
    // An empty result keeps a missing boot sequence apart from a real load address of 0.
    if (!bootSequence)
        return std::nullopt;
    return bootSequence->loadAddress;
}

std::optional<uint32_t> TiCertificateParser::getSwrvValue() const
{
    if (!softwareRevision)
        return std::nullopt;
    return softwareRevision->value;
}
