/*
 * Turns the attributes of a container's data element into checked Argon2id parameters, stretches a
 * passphrase with them and authenticates the payload text with HMAC-SHA-256. Stored parameters
 * pass through checkAes2Params as they are read, and deriveAes2Material checks again before it
 * fills one buffer with cipher key, initialisation vector and tag key. That tag key and the text
 * from aes2MacHeader start an Aes2Tag, which then takes the payload text and yields the tag. Botan
 * exceptions thrown while decoding, deriving or authenticating become false with a text in
 * `error`.
 */
#include "hex/RazAes2.h"

#include "hex/RazEncoding.h"

#include <botan/hex.h>
#include <botan/mac.h>
#include <botan/pwdhash.h>

#include <boost/format.hpp>

#include <charconv>

bool readDataAttribute(const XmlElement& element, const char* name, std::string& value, std::string& error)
{
    const auto* attribute = element.first_attribute(name);
    if (attribute == nullptr)
    {
        error = (boost::format("Missing %1% attribute.") % name).str();
        return false;
    }
    value.assign(attribute->value(), attribute->value_size());
    return true;
}

bool readIntDataAttribute(const XmlElement& element, const char* name, int32_t& value, std::string& error)
{
    std::string text;
    if (!readDataAttribute(element, name, text, error))
        return false;
    // An optional sign, then decimal digits only, within the signed 32-bit range.
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '-' || *first == '+'))
        ++first;
    uint64_t magnitude = 0;
    const auto [end, status] = std::from_chars(first, last, magnitude, 10);
    // The negative side reaches one further: "-2147483648" passes with a magnitude of 2^31, while
    // "2147483648" is refused.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    // The empty range is tested first, so `*first` is read only when a character is there. `end !=
    // last` turns down trailing text, as in "12k".
    if (first == last || *first == '-' || *first == '+' || status != std::errc() || end != last || magnitude > limit)
    {
        error = (boost::format("The %1% attribute is not a number.") % name).str();
        return false;
    }
    // Negated in 64 bits, because 2147483648 does not fit a signed 32-bit value before the minus
    // is applied.
    const int64_t parsed = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    value = static_cast<int32_t>(parsed);
    return true;
}

bool readAes2Attributes(const XmlElement& data, Aes2Params& params, std::vector<uint8_t>& tag, std::string& error)
{
    std::string saltText;
    std::string macText;
    if (!readDataAttribute(data, "kdf", params.kdf, error) || !readDataAttribute(data, "salt", saltText, error)
        || !readDataAttribute(data, "mac", macText, error))
        return false;
    try
    {
        // With `true` Botan skips white space between digits; other characters outside hexadecimal
        // throw, which the handler below reports.
        params.salt = Botan::hex_decode(saltText, true);
        tag = Botan::hex_decode(macText, true);
    }
    catch (const std::exception& e)
    {
        error = (boost::format("Invalid salt or mac attribute. %1%") % printableText(e.what())).str();
        return false;
    }
    // The tag is not part of Aes2Params, so checkAes2Params cannot see its length.
    if (tag.size() != kAes2TagBytes)
    {
        error = (boost::format("The mac attribute holds %1% bytes, not %2%.") % tag.size() % kAes2TagBytes).str();
        return false;
    }
    if (!readIntDataAttribute(data, "iterations", params.iterations, error)
        || !readIntDataAttribute(data, "memory", params.memory, error)
        || !readIntDataAttribute(data, "parallelism", params.parallelism, error))
        return false;
    return checkAes2Params(params, error);
}

bool checkAes2Params(const Aes2Params& params, std::string& error)
{
    if (params.kdf != kAes2Kdf)
    {
        error = (boost::format("Key derivation %1% is not one this build performs.") % printableText(params.kdf)).str();
        return false;
    }
    if (params.salt.size() < kAes2MinSaltBytes || params.salt.size() > kAes2MaxSaltBytes)
    {
        error = (boost::format("A salt of %1% bytes is outside %2% to %3%.") % params.salt.size() % kAes2MinSaltBytes
            % kAes2MaxSaltBytes).str();
        return false;
    }
    if (params.iterations < 1 || params.iterations > kAes2MaxIterations)
    {
        error = (boost::format("A derivation of %1% passes is outside 1 to %2%.") % params.iterations
            % kAes2MaxIterations).str();
        return false;
    }
    if (params.memory < 1 || params.memory > kAes2MaxMemory)
    {
        error = (boost::format("A derivation over %1% KiB of memory is outside 1 to %2%.") % params.memory
            % kAes2MaxMemory).str();
        return false;
    }
    if (params.parallelism < 1 || params.parallelism > kAes2MaxParallelism)
    {
        error = (boost::format("A parallelism of %1% is outside 1 to %2%.") % params.parallelism
            % kAes2MaxParallelism).str();
        return false;
    }
    // Dividing gives the same answer as comparing the product, and iterations is at least 1 by
    // now. At 6 passes the limit is 196608 / 6 = 32768 KiB; up to 3 passes may use the full 65536.
    if (params.memory > kAes2MaxWork / params.iterations)
    {
        error = (boost::format("A derivation over %1% KiB of memory in %2% passes is beyond the %3% KiB-passes a "
                               "reader performs.")
            % params.memory % params.iterations % kAes2MaxWork).str();
        return false;
    }
    if (params.memory < 8 * params.parallelism)
    {
        error = (boost::format("A derivation over %1% KiB of memory at a parallelism of %2% is below the 8 KiB each "
                               "lane takes.")
            % params.memory % params.parallelism).str();
        return false;
    }
    return true;
}

bool deriveAes2Material(const std::string& passphrase, const Aes2Params& params,
    Botan::secure_vector<uint8_t>& material, std::string& error)
{
    // Parameters can arrive here without readAes2Attributes, as from writeContainerFile, so the
    // limits are applied before any memory or time is spent. A refusal leaves `material`
    // untouched.
    if (!checkAes2Params(params, error))
        return false;
    try
    {
        const auto family = Botan::PasswordHashFamily::create_or_throw(params.kdf);
        // Botan takes Argon2's memory first, then passes, then parallelism, unlike the order in
        // Aes2Params. The check above ensures that the casts see positive values.
        const auto hash = family->from_params(static_cast<size_t>(params.memory),
            static_cast<size_t>(params.iterations), static_cast<size_t>(params.parallelism));
        // derive_key fills a buffer that already has its size. Bytes 0 to 31 are the cipher key,
        // 32 to 47 the initialisation vector and 48 to 79 the tag key; callers slice by these
        // offsets.
        material.assign(kAes2MaterialBytes, 0);
        hash->derive_key(material.data(), material.size(), passphrase.data(), passphrase.size(),
            params.salt.data(), params.salt.size());
        return true;
    }
    catch (const std::exception& e)
    {
        material.clear();
        error = (boost::format("Key derivation %1% failed. %2%") % printableText(params.kdf) % printableText(e.what()))
            .str();
        return false;
    }
}

// The fields are rebuilt from parsed values, so a salt stored in lowercase or iterations stored as
// "+6" give the same header as "6" and uppercase. Changing the order or form of a field changes
// the tag of existing containers.
std::string aes2MacHeader(const std::string& method, const Aes2Params& params, uint32_t checksum)
{
    const std::string fields[] = {
        method,
        params.kdf,
        upperHex(params.salt),
        std::to_string(params.iterations),
        std::to_string(params.memory),
        std::to_string(params.parallelism),
        checksumText(checksum),
    };
    std::string header;
    // The length before each field keeps its borders unambiguous: "1" and "23" give "1:12:23",
    // whereas "12" and "3" give "2:121:3".
    for (const std::string& field : fields)
        header += std::to_string(field.size()) + ":" + field;
    return header;
}

namespace {

std::string authenticationFailure(const std::exception& e)
{
    return (boost::format("Unable to authenticate the payload. %1%") % e.what()).str();
}

} // namespace

Aes2Tag::Aes2Tag() = default;

Aes2Tag::~Aes2Tag() = default;

// Makes a fresh MAC object, so a second start drops whatever was fed before. `tagKey` must point
// to at least kAes2TagBytes readable bytes.
bool Aes2Tag::start(const uint8_t* tagKey, const std::string& header, std::string& error)
{
    try
    {
        mMac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
        mMac->set_key(tagKey, kAes2TagBytes);
        // The header goes in ahead of the payload because the tag depends on byte order.
        mMac->update(header);
        return true;
    }
    catch (const std::exception& e)
    {
        error = authenticationFailure(e);
        return false;
    }
}

// Needs a start that succeeded, since mMac is null until then. Where the text is cut does not
// affect the tag, only the order of the slices.
bool Aes2Tag::update(std::string_view slice, std::string& error)
{
    try
    {
        mMac->update(reinterpret_cast<const uint8_t*>(slice.data()), slice.size());
        return true;
    }
    catch (const std::exception& e)
    {
        error = authenticationFailure(e);
        return false;
    }
}

bool Aes2Tag::finish(std::vector<uint8_t>& tag, std::string& error)
{
    try
    {
        // Botan's final also resets the MAC, so another message would need its header fed again.
        const Botan::secure_vector<uint8_t> result = mMac->final();
        tag.assign(result.begin(), result.end());
        return true;
    }
    catch (const std::exception& e)
    {
        error = authenticationFailure(e);
        return false;
    }
}

bool aes2Mac(const uint8_t* tagKey, const std::string& header, std::string_view payloadText,
    std::vector<uint8_t>& tag, std::string& error)
{
    Aes2Tag mac;
    // `&&` stops at the first step that fails, leaving that step's text in `error`.
    return mac.start(tagKey, header, error) && mac.update(payloadText, error) && mac.finish(tag, error);
}

// aes2MacHeader uses these digits, so their case is part of what the tag covers.
std::string upperHex(const std::vector<uint8_t>& bytes)
{
    return Botan::hex_encode(bytes, true);
}
