/*
 * Reads, writes and inspects packages stored as XML containers with a Base64 payload. Reading goes
 * from the locked file through parsing, layout checks and signature to the tag of an aes2
 * container, and only then to decoding, deciphering and the checksum; writing prepares the
 * derivation parameters and leaves the rest to the container writer. The two query methods read
 * the file without going through the locked reader. Failures pass through one helper that keeps
 * the text in `lastError` and hands the code to the caller.
 */
#include "hex/SynchronizedRazIo.h"

#include "hex/RazAes2.h"
#include "hex/RazContainerWrite.h"
#include "hex/RazEncoding.h"
#include "hex/RazFileLock.h"
#include "hex/RazXml.h"
#include "utils/Base64.h"

#include <botan/auto_rng.h>
#include <botan/mem_ops.h>

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>

namespace {

// The modes given to the cipher's init; runPassphraseCipher() and transformAes2() also choose
// their error text or buffer size by them.
constexpr uint16_t kEncipher = 0;
constexpr uint16_t kDecipher = 1;
constexpr uint32_t kCipherErrorBufferBytes = 100;
std::string cipherError(HexSecurity& cipher)
{
    char buffer[kCipherErrorBufferBytes];
    cipher.getLastError(buffer, sizeof(buffer));
    return buffer;
}

// Overwrites a JSON text that carried key material or a passphrase.
void scrub(rapidjson::StringBuffer& buffer)
{
    Botan::secure_scrub_memory(const_cast<char*>(buffer.GetString()), buffer.GetSize());
}

// The newer layout says `none` and the older one `false`; olderLayoutMethod() also turns an empty
// element into `false`.
bool isUnprotected(const std::string& method)
{
    return method == "none" || method == "false";
}

// Method names of the older layout's `protected` element.
std::string olderLayoutMethod(const std::string& text)
{
    if (text.empty())
        return "false";
    if (text == "true")
        return "legacy";
    if (text == "KxHEXSEC_aes")
        return "aes";
    return text;
}

bool checksumMatches(const std::optional<uint32_t>& stored, const std::string& bytes)
{
    // A checksum that did not parse has no value and matches nothing, not even an empty payload.
    return stored.has_value() && *stored == adler32(bytes);
}

// An empty payload is written as an empty, unprotected `data` element with the checksum of no bytes.
// Only that form counts as an empty payload; any other text that decodes to nothing is no Base64.
bool isEmptyPayload(const std::string& method, std::string_view payloadText, const std::optional<uint32_t>& stored)
{
    // The Adler-32 of no bytes is 1, so an empty element whose stored checksum is missing or
    // differs is not taken for an empty payload.
    return isUnprotected(method) && payloadText.empty() && checksumMatches(stored, std::string());
}

} // namespace

SynchronizedRazIo::SynchronizedRazIo(const boost::filesystem::path& path) : mPath(path) {}

SynchronizedRazIo::~SynchronizedRazIo() = default;

// The result is false in every case, so a caller can report and leave in one return statement.
// `error` may be null; the text is kept in `lastError` either way.
bool SynchronizedRazIo::fail(IoError_t code, const std::string& text, IoError_t* error)
{
    lastError = text;
    if (error != nullptr)
        *error = code;
    return false;
}

// `payload` is assigned only at the two successful ends, so a failed read leaves the caller's
// string as it was. The steps run from the outside in: signature and aes2 tag cover the encoded
// text and are checked before it is decoded, because decoding overwrites that text.
bool SynchronizedRazIo::read(std::string& payload, const std::string& passphrase, const std::string& publicKey,
    uint32_t timeoutMs, IoError_t* error)
{
    std::string text;
    std::string problem;
    switch (readFileLocked(mPath, timeoutMs, text, problem))
    {
    case LockedFileStatus::Ok:
        break;
    case LockedFileStatus::OpenFailed:
        std::cerr << "Error: " << problem << std::endl;
        return fail(IoReadError, problem, error);
    case LockedFileStatus::LockTimedOut:
        return fail(IoLockFailed, problem, error);
    case LockedFileStatus::TransferFailed:
    case LockedFileStatus::Refused:
    case LockedFileStatus::ContentFailed:
        return fail(IoReadError, problem, error);
    }

    ContainerXml xml;
    // The text is moved into the parser, which changes it while parsing; `text` is not used after
    // this.
    if (!xml.parse(std::move(text), problem))
        return fail(IoFormatError, problem, error);
    const auto* root = xml.root();
    if (root == nullptr)
        return fail(IoFormatError, "Missing node (file).", error);

    // A missing attribute leaves 0 and so selects the older layout. `0.9` selects it as well,
    // `1.0` selects the newer one, `1.5` is a version error, and text that is not a number is a
    // format error.
    double version = 0;
    if (const auto* versionAttribute = root->first_attribute("version"))
    {
        try
        {
            version = boost::lexical_cast<double>(
                std::string(versionAttribute->value(), versionAttribute->value_size()));
        }
        catch (const std::exception& e)
        {
            return fail(IoFormatError, e.what(), error);
        }
        // Written so that a NaN is refused as well.
        if (!(version >= 0 && version <= 1))
            return fail(IoVersionError, (boost::format("Version %1% not supported.") % version).str(), error);
    }
    const bool olderLayout = version < 1;

    // The older layout keeps its type, protection and checksum in child elements, the newer one in
    // attributes. Both branches must leave `method` and `storedChecksumText` filled in the same
    // terms, since the code after them no longer looks at the layout, only at these values.
    if (olderLayout)
    {
        const auto* docType = root->first_node("doc-type");
        if (docType == nullptr || elementText(docType) != "csed")
            return fail(IoFormatError, "Missing or invalid doc-type.", error);
        const auto* protocol = root->first_node("protocol");
        if (protocol == nullptr || elementText(protocol) != "0")
            return fail(IoFormatError, "Invalid protocol.", error);
    }
    else
    {
        const auto* type = root->first_attribute("type");
        if (type == nullptr || std::string(type->value(), type->value_size()) != "csed")
            return fail(IoFormatError, "Missing or invalid doc-type.", error);
    }

    const auto* data = root->first_node("data");
    if (data == nullptr)
        return fail(IoFormatError, "Missing data field.", error);
    const std::string_view payloadText = elementTextView(data);

    std::string method;
    std::string storedChecksumText;
    Aes2Params aes2;
    std::vector<uint8_t> storedTag;
    if (olderLayout)
    {
        const auto* protectedNode = root->first_node("protected");
        if (protectedNode == nullptr)
            return fail(IoFormatError, "Missing protected field", error);
        method = olderLayoutMethod(elementText(protectedNode));
        // The derivation parameters and the tag are read from attributes only in the newer branch.
        // Letting aes2 through here would carry on with empty parameters and an empty tag.
        if (method == kProtectionAes2)
            return fail(IoFormatError, "A pre-1.0 container cannot carry the aes2 method.", error);
        const auto* checksumNode = root->first_node("checksum");
        if (checksumNode == nullptr)
            return fail(IoFormatError, "Missing checksum", error);
        storedChecksumText = elementText(checksumNode);
    }
    else
    {
        if (data->first_attribute("protection") == nullptr)
            return fail(IoFormatError, "Missing protection attribute", error);
        method = attributeText(data, "protection");
        if (data->first_attribute("checksum") == nullptr)
            return fail(IoFormatError, "Missing checksum attribute", error);
        storedChecksumText = attributeText(data, "checksum");
        // Only the aes2 path compares a tag. Under another method it would go unchecked, so its
        // presence is an error instead of being ignored.
        if (method != kProtectionAes2 && data->first_attribute("mac") != nullptr)
            return fail(IoFormatError,
                (boost::format("The container carries a payload tag under the %1% method, which has none.")
                    % printableText(method))
                    .str(),
                error);
        if (method == kProtectionAes2 && !readAes2Attributes(*data, aes2, storedTag, problem))
            return fail(IoFormatError, problem, error);
    }
    const std::optional<uint32_t> storedChecksum = parseChecksum(storedChecksumText);
    const std::string signature = elementText(root->first_node("signature"));

    // Without a public key the signature is not looked at. With one, a missing signature element
    // gives an empty text and goes through the same check. The signed message is the Base64 text
    // as it stands in the element, not the decoded bytes.
    if (!publicKey.empty() && !checkSignature(payloadText, signature, publicKey))
        return fail(IoSignatureError, "Invalid signature.", error);

    // A caller who supplies a passphrase expects protected content; without this test plain
    // content would be returned with no sign that the passphrase played no part.
    if (!passphrase.empty() && isUnprotected(method))
        return fail(IoCipherError, "A passphrase was supplied for a container that carries no protection.", error);

    // Holds the key, then the IV, then the key for the tag, one after the other; the offsets below
    // and in the decipher call rely on that order. It stays empty for the other methods.
    Botan::secure_vector<uint8_t> material;
    if (method == kProtectionAes2)
    {
        if (!deriveAes2Material(passphrase, aes2, material, problem))
            return fail(IoCipherError, problem, error);
        std::vector<uint8_t> tag;
        // An unreadable checksum enters the header as 0. That does not let it pass, since
        // checksumMatches() later refuses a checksum without a value.
        const std::string header = aes2MacHeader(method, aes2, storedChecksum.value_or(0));
        if (!aes2Mac(material.data() + kAes2KeyBytes + kAes2IvBytes, header, payloadText, tag, problem))
            return fail(IoCipherError, problem, error);
        // The sizes are compared first because the comparison takes one length for both buffers.
        // It takes the same time wherever the tags differ. The result cannot tell a wrong
        // passphrase from changed content, so the message names both.
        if (tag.size() != storedTag.size() || !Botan::constant_time_compare(tag.data(), storedTag.data(), tag.size()))
            return fail(IoWrongPassphrase, "The passphrase is wrong or the file has been modified.", error);
    }

    // Decoded over its own text into the start of the file's buffer: the decoder never writes ahead of
    // what it has read, and neither the text nor the parsed nodes are needed any more.
    const size_t textSize = payloadText.size();
    // An empty element's value need not point into the buffer, so no offset is computed for it.
    // For other text the offset must be taken before takeText() empties the parser's buffer.
    const size_t textOffset = textSize == 0 ? 0 : xml.offsetOf(payloadText);
    std::string bytes = xml.takeText();
    // With 400 Base64 characters without padding at offset 120, the decoder writes 300 bytes from
    // position 0, and the resize cuts off the rest of the XML.
    if (textSize != 0)
        bytes.resize(decodeBase64To(std::string_view(bytes).substr(textOffset, textSize), bytes.data()));
    else
        bytes.clear();
    // Nothing decoded has two meanings: an element without text, no protection and a matching
    // checksum is a valid empty payload, and everything else is a format error. An empty element
    // under a cipher is therefore refused here, before deciphering.
    if (bytes.empty())
    {
        if (textSize == 0 && isEmptyPayload(method, std::string_view(), storedChecksum))
        {
            payload.clear();
            if (error != nullptr)
                *error = IoOk;
            return true;
        }
        return fail(IoFormatError, "Base64 conversion failed.", error);
    }

    // The checksum covers different bytes by method. For aes2 it covers the enciphered bytes and
    // is checked before deciphering; for the other ciphers it covers the plain bytes, so it can be
    // checked only afterwards. Swapping either order makes intact files fail.
    if (method == kProtectionAes2)
    {
        if (!checksumMatches(storedChecksum, bytes))
            return fail(IoChecksumError, "Invalid checksum.", error);
        if (!transformAes2(kDecipher, bytes, material.data(), material.data() + kAes2KeyBytes, problem))
            return fail(IoCipherError, "Decipher failed. " + problem, error);
    }
    else if (!isUnprotected(method))
    {
        boost::shared_ptr<HexSecurity> cipher;
        if (!HexSecurity::getInstance(("HEXSEC_" + method).c_str(), cipher))
            return fail(IoCipherError,
                (boost::format("Encryption module %1% is not available in this build.") % printableText(method))
                    .str(),
                error);
        if (!decypherData(bytes, cipher, passphrase, problem))
            return fail(IoWrongPassphrase, "Decipher failed. " + problem, error);
        if (!checksumMatches(storedChecksum, bytes))
            return fail(IoChecksumError, "Invalid checksum.", error);
    }
    else if (!checksumMatches(storedChecksum, bytes))
        return fail(IoChecksumError, "Invalid checksum.", error);

    payload = std::move(bytes);
    if (error != nullptr)
        *error = IoOk;
    return true;
}

// An empty passphrase means an unprotected container: no salt is drawn, `spec` has no effect, and
// the writer gets a null parameter pointer. Otherwise aes2 is used, with a default for each value
// in `spec` that is 0.
bool SynchronizedRazIo::write(std::string payload, const std::string& passphrase, const std::string& signingKey,
    uint32_t timeoutMs, IoError_t* error, const ProtectionSpec& spec)
{
    Aes2Params aes2;
    if (!passphrase.empty())
    {
        aes2.kdf = kAes2Kdf;
        aes2.iterations = spec.iterations > 0 ? spec.iterations : kAes2DefaultIterations;
        aes2.memory = spec.memory > 0 ? spec.memory : kAes2DefaultMemory;
        aes2.parallelism = spec.parallelism > 0 ? spec.parallelism : kAes2DefaultParallelism;
        // Tested after the defaults are filled in, so 0 means the default and does not fall under
        // the floor. It comes before any file is touched.
        if (aes2.memory < kAes2MinMemory)
            return fail(IoProtectError,
                (boost::format("A container is not written with a derivation over %1% KiB of memory, below the "
                               "%2% KiB floor.")
                    % aes2.memory % kAes2MinMemory)
                    .str(),
                error);
        // Each protected write draws a new salt, so the same passphrase leads to different key
        // material from one write to the next.
        try
        {
            Botan::AutoSeeded_RNG rng;
            aes2.salt.resize(kAes2SaltBytesWritten);
            rng.randomize(aes2.salt.data(), aes2.salt.size());
        }
        catch (const std::exception& e)
        {
            return fail(IoProtectError, (boost::format("Unable to generate a salt. %1%") % e.what()).str(), error);
        }
    }
    ContainerWriteOutcome outcome;
    if (!writeContainerFile(mPath, std::move(payload), passphrase, passphrase.empty() ? nullptr : &aes2, signingKey,
            timeoutMs, outcome))
    {
        if (outcome.openFailed)
            std::cerr << "Error: " << outcome.error << std::endl;
        return fail(outcome.code, outcome.error, error);
    }
    if (error != nullptr)
        *error = IoOk;
    return true;
}

// Reserves one extra cipher block, because padding can lengthen the payload by up to that much
// before it is encoded.
size_t SynchronizedRazIo::textCapacityFor(size_t payloadBytes)
{
    return containerTextCapacity(payloadBytes + kAes2IvBytes);
}

bool SynchronizedRazIo::write(std::string payload, const std::string& passphrase, const std::string& signingKey,
    uint32_t timeoutMs, IoError_t* error)
{
    return write(std::move(payload), passphrase, signingKey, timeoutMs, error, ProtectionSpec());
}

// Tells the layouts apart by the `protected` element, not by the version. `method` is cleared
// first and set only at the end, so it is empty after a failure. An older file with `true` gives
// `legacy`; one with `false` or an empty element gives `none`.
bool SynchronizedRazIo::getProtection(std::string& method, IoError_t* error)
{
    method.clear();
    std::string text;
    if (!readWholeFile(text, error))
        return false;
    ContainerXml xml;
    std::string problem;
    if (!xml.parse(text, problem))
        return fail(IoFormatError, problem, error);
    const auto* root = xml.root();
    if (root == nullptr)
        return fail(IoFormatError, "Missing node (file).", error);

    std::string found;
    if (const auto* protectedNode = root->first_node("protected"))
    {
        found = elementText(protectedNode);
        if (found == "true")
            found = "legacy";
        else if (found == "KxHEXSEC_aes")
            found = "aes";
    }
    else
    {
        const auto* data = root->first_node("data");
        if (data == nullptr)
            return fail(IoFormatError, "Missing data field.", error);
        found = attributeText(data, "protection");
        Aes2Params aes2;
        std::vector<uint8_t> tag;
        // The parsed values are not used here; the call makes an aes2 container with unusable
        // attributes a format error instead of reporting its method.
        if (found == kProtectionAes2 && !readAes2Attributes(*data, aes2, tag, problem))
            return fail(IoFormatError, problem, error);
    }
    if (found.empty() || found == "false")
        found = "none";
    // The name comes from the file, so it is made printable before the caller gets it.
    method = printableText(found);
    if (error != nullptr)
        *error = IoOk;
    return true;
}

// Returns true only for a signature that was checked against `publicKey`. False with `isSigned`
// set means that a signature is present but could not be confirmed; false with it unset means an
// unsigned file or one that failed earlier. An empty signature element counts as unsigned.
bool SynchronizedRazIo::verifySignature(const std::string& publicKey, bool& isSigned, IoError_t* error)
{
    isSigned = false;
    std::string text;
    if (!readWholeFile(text, error))
        return false;
    ContainerXml xml;
    std::string problem;
    if (!xml.parse(text, problem))
        return fail(IoFormatError, problem, error);
    const auto* root = xml.root();
    if (root == nullptr)
        return fail(IoFormatError, "Missing node (file).", error);
    const auto* data = root->first_node("data");
    if (data == nullptr)
        return fail(IoFormatError, "Missing data field.", error);

    const std::string payloadText = elementText(data);
    const std::string protection = attributeText(data, "protection");
    const std::string storedChecksum = attributeText(data, "checksum");
    const std::string signature = elementText(root->first_node("signature"));

    if (!signature.empty())
    {
        isSigned = true;
        if (publicKey.empty())
            return fail(IoSignatureError, "No public key to verify against.", error);
        if (!checkSignature(payloadText, signature, publicKey))
            return fail(IoSignatureError, "Invalid signature.", error);
        if (error != nullptr)
            *error = IoOk;
        return true;
    }

    // The file is unsigned by now and the result stays false; this only picks the more telling
    // error. The checksum can be tested without a passphrase only for an unprotected payload of
    // the newer layout, so other files get the plain message below.
    if (protection == "none" && !storedChecksum.empty())
    {
        std::string bytes;
        const std::optional<uint32_t> checksum = parseChecksum(storedChecksum);
        if (!isEmptyPayload(protection, payloadText, checksum)
            && (!decodeBase64(payloadText, bytes) || !checksumMatches(checksum, bytes)))
            return fail(IoChecksumError, "File is not signed, and its payload is corrupt (invalid checksum).", error);
    }
    return fail(IoFormatError, "File is not signed.", error);
}

// A plain binary read that takes no lock and has no timeout, unlike the reader behind read(). The
// whole file is held in `text`, which is empty after a failure.
bool SynchronizedRazIo::readWholeFile(std::string& text, IoError_t* error)
{
    text.clear();
    std::ifstream file(mPath.string(), std::ios::binary);
    if (!file.is_open())
        return fail(IoOpenError, "Unable to open file.", error);
    try
    {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    catch (const std::exception& e)
    {
        text.clear();
        return fail(IoReadError, e.what(), error);
    }
    return true;
}

bool SynchronizedRazIo::decypherData(std::string& data, const boost::shared_ptr<HexSecurity>& cipher,
    const std::string& passphrase, std::string& error)
{
    return runPassphraseCipher(kDecipher, data, cipher, passphrase, error);
}

bool SynchronizedRazIo::encypherData(std::string& data, const boost::shared_ptr<HexSecurity>& cipher,
    const std::string& passphrase, std::string& error)
{
    return runPassphraseCipher(kEncipher, data, cipher, passphrase, error);
}

// Passes the passphrase to the cipher as JSON. A control character is escaped as six characters,
// hence the factor 6, and the 64 covers the fixed text of 32 characters and the terminator: 10
// bytes of passphrase reserve 124. The buffer is overwritten right after init, before its result
// is examined, so the failing path leaves no passphrase in it either.
bool SynchronizedRazIo::runPassphraseCipher(uint16_t mode, std::string& data,
    const boost::shared_ptr<HexSecurity>& cipher, const std::string& passphrase, std::string& error)
{
    // Sized up front so that no reallocation leaves a copy of the passphrase behind.
    rapidjson::StringBuffer specification(nullptr, passphrase.size() * 6 + 64);
    rapidjson::Writer<rapidjson::StringBuffer> writer(specification);
    writer.StartObject();
    writer.Key("passphrase");
    writer.String(passphrase.data(), static_cast<rapidjson::SizeType>(passphrase.size()));
    writer.Key("padding");
    writer.Bool(true);
    writer.EndObject();

    uint16_t blockSize = 0;
    const int initialised = cipher->init(mode, specification.GetString(), &blockSize);
    scrub(specification);
    if (initialised != 1)
    {
        error = (mode == kDecipher ? "Init for decoding failed: " : "Init for encoding failed: ") + cipherError(*cipher);
        return false;
    }
    return transformData(cipher, blockSize, data, error);
}

// Runs with a separate output, since a cipher module chosen by name may hand out bytes before it
// has taken in the input they would overwrite. The price is a second buffer of the payload's size.
bool SynchronizedRazIo::transformData(const boost::shared_ptr<HexSecurity>& cipher, uint16_t blockSize,
    std::string& data, std::string& error)
{
    return runCipher(*cipher, blockSize, data, false, error);
}

// `growth` is the room for output beyond the input's length. On failure the data may already be
// partly overwritten when `inPlace` is set, so the caller must discard it. On success `data` holds
// exactly the bytes produced.
bool SynchronizedRazIo::runCipher(HexSecurity& cipher, uint16_t growth, std::string& data, bool inPlace,
    std::string& error)
{
    // The cipher counts in 32 bits. Subtracting on the right keeps the test itself from
    // overflowing, and passing it ensures that length plus growth fits in the sums below.
    if (data.size() > std::numeric_limits<uint32_t>::max() - growth)
    {
        error = "The data is too long for the cipher.";
        return false;
    }
    const auto length = static_cast<uint32_t>(data.size());
    // The input goes in slices, so that whatever a cipher queues inside stays small and is reused
    // instead of growing to the payload's size. In place, the output overwrites input already taken in:
    // each update may write no further than the end of its slice, the rest waits inside the cipher.
    // Otherwise both steps write straight into the result, which then replaces the input.
    constexpr uint32_t kSliceBytes = 64 * 1024;
    std::string transformed;
    if (inPlace)
        data.resize(static_cast<size_t>(length) + growth);
    else
        transformed.resize(static_cast<size_t>(length) + growth);
    std::string& result = inPlace ? data : transformed;
    // Both pointers are taken after the resize, which may move the buffer; in place they start at
    // the same address.
    auto* output = reinterpret_cast<uint8_t*>(result.data());
    const auto* input = reinterpret_cast<const uint8_t*>(data.data());
    uint32_t updatedLength = 0;
    uint32_t offset = 0;
    // The body runs at least once, so an empty input still gives the cipher one update of length 0
    // before finalize.
    do
    {
        const uint32_t slice = std::min(kSliceBytes, length - offset);
        // Enciphering 100000 bytes in place with a growth of 16, the first slice may write 65536
        // bytes. If it does, the second, of 34464, may write 100000 - 65536 = 34464. The growth is
        // left out here and kept for finalize.
        const uint32_t capacity = (inPlace ? offset + slice : length) - updatedLength;
        uint32_t produced = 0;
        if (cipher.update(input + offset, slice, capacity, output + updatedLength, &produced) == 0)
        {
            error = "Transformation (update) failed: " + cipherError(cipher);
            return false;
        }
        updatedLength += produced;
        offset += slice;
    } while (offset < length);
    // What the updates left unused goes to the last step. In the example above that is 16 + 100000
    // - 100000 = 16 bytes, just enough for a full padding block.
    const uint32_t finalCapacity = growth + length - updatedLength;
    uint32_t finishedLength = 0;
    if (cipher.finalize(finalCapacity, output + updatedLength, &finishedLength) == 0)
    {
        error = "Transformation (finalize) failed: " + cipherError(cipher);
        return false;
    }
    result.resize(static_cast<size_t>(updatedLength) + finishedLength);
    if (!inPlace)
        data.swap(transformed);
    return true;
}

// Works on `data` itself with a key and IV that are already derived. `key` and `iv` must point to
// at least kAes2KeyBytes and kAes2IvBytes bytes; the lengths are not passed and cannot be checked.
bool SynchronizedRazIo::transformAes2(uint16_t mode, std::string& data, const uint8_t* key, const uint8_t* iv,
    std::string& error)
{
    boost::shared_ptr<HexSecurity> cipher;
    if (!HexSecurity::getInstance("HEXSEC_aes", cipher))
    {
        error = "Encryption module aes is not available in this build.";
        return false;
    }
    // Sized up front so that no reallocation leaves a copy of the key behind.
    rapidjson::StringBuffer specification(nullptr, 1024);
    rapidjson::Writer<rapidjson::StringBuffer> writer(specification);
    writer.StartObject();
    writer.Key("key");
    writer.StartArray();
    // Each byte becomes a decimal number in a JSON array, at most three digits and a comma, which
    // is what the fixed buffer size has to hold.
    for (size_t i = 0; i < kAes2KeyBytes; ++i)
        writer.Uint(key[i]);
    writer.EndArray();
    writer.Key("iv");
    writer.StartArray();
    for (size_t i = 0; i < kAes2IvBytes; ++i)
        writer.Uint(iv[i]);
    writer.EndArray();
    writer.Key("padding");
    writer.Bool(true);
    writer.EndObject();

    uint16_t blockSize = 0;
    const int initialised = cipher->init(mode, specification.GetString(), &blockSize);
    // Done before the result is tested, so the key text is overwritten whether or not init
    // succeeded.
    scrub(specification);
    if (initialised != 1)
    {
        error = "Cipher setup failed. " + cipherError(*cipher);
        return false;
    }
    // The call below uses kAes2IvBytes as the room for padding. A cipher with larger blocks could
    // need more than that, so a different size stops here, before any data is changed.
    if (blockSize != kAes2IvBytes)
    {
        error = (boost::format("The cipher works in %1%-byte blocks, not %2%.") % blockSize % kAes2IvBytes).str();
        return false;
    }
    // Our own cipher takes each slice in before it hands out output, so it runs in place; deciphering
    // never lengthens the data, so only enciphering needs room for the padding block.
    return runCipher(*cipher, mode == kEncipher ? kAes2IvBytes : 0, data, true, error);
}
