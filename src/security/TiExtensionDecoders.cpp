// Decoders of the TI extension values: one SEQUENCE with exactly the listed elements, INTEGERs unsigned
// and at most 32 bits wide. A decoder reports failure by its result; nothing escapes it.
#include "security/TiCertificateParser.h"

#include <botan/ber_dec.h>
#include <botan/bigint.h>

#include <functional>

namespace {

using Bytes = TiCertificateParser::Bytes;

// Reads the elements of one SEQUENCE in order.
class Elements
{
public:
    // Only a reference is kept, so the decoder must outlive this object; decodeSequence holds both
    // as locals of one block. Each call takes the next element off that decoder, which makes the
    // order of calls the order of the SEQUENCE.
    explicit Elements(Botan::BER_Decoder& sequence) : mSequence(sequence) {}

    uint32_t integer()
    {
        Botan::BigInt value;
        mSequence.decode(value);
        // The limit is on significant bits: 0xFFFFFFFF has 32 and passes, 0x100000000 has 33 and
        // throws. The exception ends in decodeSequence, which turns it into a false result.
        if (value.is_negative() || value.bits() > 32)
            throw std::range_error("INTEGER outside 32 bits");
        return static_cast<uint32_t>(value.to_u32bit());
    }

    Bytes octets()
    {
        Bytes value;
        mSequence.decode(value, Botan::OCTET_STRING);
        return value;
    }

    Botan::OID oid()
    {
        Botan::OID value;
        mSequence.decode(value);
        return value;
    }

private:
    Botan::BER_Decoder& mSequence;
};

// Runs `read` over the elements of one SEQUENCE and turns every exception, from Botan or from
// `read` itself, into false. The callbacks write straight into the caller's record, so after a
// failure the fields before the faulty element are already set; use a record only when the result
// is true.
bool decodeSequence(const Bytes& value, const std::function<void(Elements&)>& read)
{
    try
    {
        // The value may still be wrapped in its OCTET STRING or be the bare SEQUENCE. A SEQUENCE
        // starts with 0x30, not 0x04, so it passes through the unwrapping unchanged.
        const Bytes content = TiCertificateParser::decodeOctetString(value);
        Botan::BER_Decoder top(content);
        Botan::BER_Decoder sequence = top.start_cons(Botan::SEQUENCE);
        Elements elements(sequence);
        read(elements);
        // Elements left over after `read` make this throw, so a SEQUENCE that is too long fails
        // just as one that is too short does.
        sequence.verify_end();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// Maps the dotted form of the OID. SHA512 is also the result for an OID that matches none of the
// three tests, so a caller that must know the exact algorithm has to look at the record's hashOid.
TiCertificateParser::HashType hashTypeOf(const Botan::OID& oid)
{
    const std::string dotted = oid.to_string();
    if (dotted == "2.16.840.1.101.3.4.2.4")
        return TiCertificateParser::SHA224;
    if (dotted == "2.16.840.1.101.3.4.2.1")
        return TiCertificateParser::SHA256;
    if (dotted == "2.16.840.1.101.3.4.2.2")
        return TiCertificateParser::SHA384;
    return TiCertificateParser::SHA512;
}

} // namespace

// Strips one OCTET STRING header. Input that has another tag, is shorter than two bytes or claims
// more content than it holds comes back unchanged, so the result alone does not tell whether a
// header was removed. Bytes after the content are dropped.
Bytes TiCertificateParser::decodeOctetString(const Bytes& value)
{
    const size_t size = value.size();
    if (size < 2 || value[0] != 0x04)
        return value;
    // Below 0x80 this byte is the length itself: 04 03 AA BB CC gives AA BB CC. From 0x81 on, its
    // low seven bits count the length bytes that follow: in 04 82 01 00 the count is 2, the length
    // 0x100, and the content starts at index 4.
    const uint8_t first = value[1];
    if (first < 0x80)
        return size >= size_t{first} + 2 ? Bytes(value.begin() + 2, value.begin() + 2 + first) : value;
    // 0x80 announces an indefinite length, which names no end to cut at. The result is empty, and
    // decodeSequence then fails for want of a SEQUENCE.
    if (first == 0x80)
        return {};
    const size_t count = first - 0x80;
    // Eight bytes are the most that fit the 64-bit length. The size test must come before the
    // loop, which reads value[2] up to value[count + 1].
    if (count > 8 || size < count + 2)
        return value;
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i)
        length = (length << 8) | value[2 + i];
    // Compared against what is left after the header, so a length near 2^64 cannot wrap the sum.
    if (length > size - count - 2)
        return value;
    const auto begin = value.begin() + static_cast<std::ptrdiff_t>(count + 2);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

// Reads big-endian and stops after four bytes. Shorter input is not shifted up: 12 34 gives
// 0x1234, and empty input gives 0.
uint32_t TiCertificateParser::octetStringToUint32(const Bytes& bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

bool TiCertificateParser::parseBootSequence(const Bytes& value, BootSequence& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.certificateType = e.integer();
        record.bootCore = e.integer();
        record.bootCoreOptions = e.integer();
        // The load address is the one number here stored as an OCTET STRING, so it bypasses the
        // 32-bit check of integer() and goes through octetStringToUint32.
        record.loadAddress = octetStringToUint32(e.octets());
        record.imageSize = e.integer();
    });
}

bool TiCertificateParser::parseSwrv(const Bytes& value, SoftwareRevision& record)
{
    return decodeSequence(value, [&](Elements& e) { record.value = e.integer(); });
}

bool TiCertificateParser::parseImageIntegrity(const Bytes& value, ImageIntegrity& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.hashOid = e.oid();
        record.hash = e.octets();
        // Derived from the OID just read and not an element of its own, so it must follow the line
        // that sets hashOid.
        record.hashType = hashTypeOf(record.hashOid);
    });
}

bool TiCertificateParser::parseDebugInfo(const Bytes& value, DebugInfo& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.uid = e.octets();
        record.debugType = e.integer();
        record.coreDebugEnable = e.integer();
        record.coreDebugSecureEnable = e.integer();
    });
}

// Takes exactly one INTEGER, while parseKeyringIndex takes exactly two. Because leftovers fail, a
// given value can satisfy at most one of them, and a caller can try both to tell the forms apart.
bool TiCertificateParser::parseCryptoUnlock(const Bytes& value, CryptoUnlock& record)
{
    return decodeSequence(value, [&](Elements& e) { record.value = e.integer(); });
}

bool TiCertificateParser::parseKeyringIndex(const Bytes& value, KeyringIndex& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.signingKeyId = e.integer();
        record.encryptionKeyId = e.integer();
    });
}

bool TiCertificateParser::parseFwEncryption(const Bytes& value, FwEncryption& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.iv = e.octets();
        record.iterationCount = e.integer();
        record.salt = e.octets();
    });
}

bool TiCertificateParser::parseFwEncImageIntegrity(const Bytes& value, FwEncImageIntegrity& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.hashOid = e.oid();
        record.hash = e.octets();
        record.hashType = hashTypeOf(record.hashOid);
        record.encryptedImageSize = e.integer();
    });
}

// The length of randomString matters later: TiSecureBinaryData::decryptBinary cuts that many bytes
// off the end of the decrypted image. It also derives a key only when keyDerivationFlag is 1.
bool TiCertificateParser::parseEncryption(const Bytes& value, Encryption& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.iv = e.octets();
        record.randomString = e.octets();
        record.keyDerivationFlag = e.integer();
        record.salt = e.octets();
    });
}

bool TiCertificateParser::parseKeyDerivation(const Bytes& value, KeyDerivation& record)
{
    return decodeSequence(value, [&](Elements& e) { record.salt = e.octets(); });
}

bool TiCertificateParser::parseKeywriterMinVersion(const Bytes& value, KeywriterMinVersion& record)
{
    return decodeSequence(value, [&](Elements& e) { record.value = e.octets(); });
}

bool TiCertificateParser::parseEncryptedKey(const Bytes& value, EncryptedKey& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.encryptedKey = e.octets();
        record.sizeField = e.integer();
    });
}

bool TiCertificateParser::parseAesEncryptedData(const Bytes& value, AesEncryptedData& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.encryptedData = e.octets();
        record.iv = e.octets();
        record.randomString = e.octets();
        record.sizeField = e.integer();
        record.actionFlags = e.integer();
    });
}

bool TiCertificateParser::parsePlainValue(const Bytes& value, PlainValue& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.value = e.octets();
        record.actionFlags = e.integer();
    });
}

// The four OCTET STRINGs come before the three INTEGERs. Swapping two reads of the same kind would
// still decode and silently exchange the fields, so keep this order in step with the format.
bool TiCertificateParser::parseExtendedOtp(const Bytes& value, ExtendedOtp& record)
{
    return decodeSequence(value, [&](Elements& e) {
        record.encryptedData = e.octets();
        record.iv = e.octets();
        record.randomString = e.octets();
        record.wprp = e.octets();
        record.index = e.integer();
        record.size = e.integer();
        record.actionFlags = e.integer();
    });
}
