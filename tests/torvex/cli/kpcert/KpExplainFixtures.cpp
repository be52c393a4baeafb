/*
 * Builds key-provisioning payloads with the certificate builder, then alters them at the level of
 * DER bytes. A certificate is split into elements, the extension list is handed to an edit
 * callback as whole encoded extensions, and each enclosing length is written again from the inside
 * out. Both functions that add or drop an extension go through this path and differ just in their
 * callback. The old signature is copied along and no longer matches the edited content. The base
 * payloads are shared by const reference, so a test copies one before changing bytes.
 */
#include "KpExplainFixtures.h"

#include "KpCertTestSupport.h"
#include "torvex/cli/kpcert/KpCertificateBuilder.h"

#include <botan/asn1_oid.h>
#include <botan/ber_dec.h>
#include <botan/bigint.h>
#include <botan/der_enc.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kptest {

namespace {

// One DER element: its tag, and where its contents lie in the bytes it was read from.
struct Element
{
    uint8_t tag = 0;
    size_t start = 0;   // first byte of the header
    size_t content = 0; // first byte of the contents
    size_t end = 0;     // one past the last byte
};

// Lists the sibling elements in [from, to) without descending; callers go deeper by passing an
// element's content and end. Reads past the buffer throw through at(), and an empty range gives an
// empty list, so a following at(0) throws as well.
std::vector<Element> elements(const Bytes& der, size_t from, size_t to)
{
    std::vector<Element> found;
    while (from < to)
    {
        Element element{der.at(from), from, 0, 0};
        size_t length = der.at(from + 1);
        size_t header = 2;
        // Long form: the low seven bits count the length bytes that follow. For 30 82 01 0A, count
        // is 2, the length 0x010A = 266 and the header 4 bytes.
        if (length >= 0x80)
        {
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = length << 8 | der.at(from + 2 + i);
            header += count;
        }
        element.content = from + header;
        element.end = element.content + length;
        if (element.end > to)
            throw std::runtime_error("a DER element runs past its parent");
        found.push_back(element);
        from = element.end;
    }
    return found;
}

Bytes encoded(uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    if (content.size() < 0x80)
        out.push_back(static_cast<uint8_t>(content.size()));
    else
    {
        // Putting each next byte in front gives big-endian order without a leading zero: 266
        // becomes 82 01 0A.
        Bytes length;
        for (size_t value = content.size(); value != 0; value >>= 8)
            length.insert(length.begin(), static_cast<uint8_t>(value));
        out.push_back(static_cast<uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes slice(const Bytes& der, size_t from, size_t to)
{
    return Bytes(der.begin() + static_cast<long>(from), der.begin() + static_cast<long>(to));
}

// Keeps tag and length, so the result can be compared with, or spliced in as, a whole element.
Bytes oidElement(const std::string& oid)
{
    Bytes out;
    Botan::DER_Encoder(out).encode(Botan::OID(oid));
    return out;
}

// Rebuilds the certificate with its extensions list passed through `edit`.
template <typename Edit> Bytes editExtensions(const Bytes& certificate, Edit&& edit)
{
    const auto top = elements(certificate, 0, certificate.size());
    const auto parts = elements(certificate, top.at(0).content, top.at(0).end);
    const Element& tbs = parts.at(0);
    Bytes tbsContent;
    for (const Element& field : elements(certificate, tbs.content, tbs.end))
    {
        // 0xA3 is the [3] tag X.509 gives the extensions; other fields are copied byte for byte.
        if (field.tag != 0xA3)
        {
            const Bytes whole = slice(certificate, field.start, field.end);
            tbsContent.insert(tbsContent.end(), whole.begin(), whole.end());
            continue;
        }
        const Element list = elements(certificate, field.content, field.end).at(0);
        std::vector<Bytes> extensions;
        for (const Element& extension : elements(certificate, list.content, list.end))
            extensions.push_back(slice(certificate, extension.start, extension.end));
        edit(extensions);
        Bytes listContent;
        for (const Bytes& extension : extensions)
            listContent.insert(listContent.end(), extension.begin(), extension.end());
        const Bytes wrapped = encoded(0xA3, encoded(0x30, listContent));
        tbsContent.insert(tbsContent.end(), wrapped.begin(), wrapped.end());
    }
    Bytes content = encoded(0x30, tbsContent);
    // Starts at 1 because part 0 is the rebuilt content; the signature algorithm and signature
    // follow it.
    for (size_t i = 1; i < parts.size(); ++i)
    {
        const Bytes whole = slice(certificate, parts[i].start, parts[i].end);
        content.insert(content.end(), whole.begin(), whole.end());
    }
    return encoded(0x30, content);
}

// The identifier is the first element inside the extension's SEQUENCE. Comparing it with its tag
// and length rules out prefix matches.
bool isExtension(const Bytes& extension, const Bytes& oid)
{
    const Element first = elements(extension, elements(extension, 0, extension.size()).at(0).content,
        extension.size()).at(0);
    return slice(extension, first.start, first.end) == oid;
}

Bytes buildPayload(bool twoKeySets)
{
    cli::KpCertificateBuilder builder;
    fillBuilder(builder, twoKeySets ? "p-256" : "rsa-2048", twoKeySets ? "rsa-2048" : "");
    const cli::KpFieldOptions plain = programmed(false);
    const cli::KpFieldOptions backup = twoKeySets ? plain : cli::KpFieldOptions{};
    builder.setKeyFieldOptions(plain, plain, backup, backup);
    if (!builder.build())
        throw std::runtime_error(builder.getMessage());
    return builder.getCertificate();
}

} // namespace

const Bytes& singleKpPayload()
{
    // Built on the first call; if the builder throws, the next call tries again.
    static const Bytes payload = buildPayload(false);
    return payload;
}

const Bytes& dualKpPayload()
{
    static const Bytes payload = buildPayload(true);
    return payload;
}

// The new extension holds just identifier and value, so a critical flag in the replaced one is not
// carried over.
Bytes withExtension(const Bytes& certificate, const std::string& oid, const Bytes& value)
{
    const Bytes identifier = oidElement(oid);
    Bytes replacement = identifier;
    const Bytes octets = encoded(0x04, value);
    replacement.insert(replacement.end(), octets.begin(), octets.end());
    replacement = encoded(0x30, replacement);
    return editExtensions(certificate, [&](std::vector<Bytes>& extensions) {
        const auto found = std::find_if(extensions.begin(), extensions.end(),
            [&](const Bytes& extension) { return isExtension(extension, identifier); });
        if (found == extensions.end())
            extensions.push_back(replacement);
        else
            *found = replacement;
    });
}

Bytes withoutExtension(const Bytes& certificate, const std::string& oid)
{
    const Bytes identifier = oidElement(oid);
    return editExtensions(certificate, [&](std::vector<Bytes>& extensions) {
        extensions.erase(std::remove_if(extensions.begin(), extensions.end(),
                             [&](const Bytes& extension) { return isExtension(extension, identifier); }),
            extensions.end());
    });
}

// BigInt keeps the flags a positive INTEGER: 0xA5A5A55A has its top bit set and is written as 02
// 05 00 A5 A5 A5 5A.
Bytes plainValue(const Bytes& value, uint32_t flags)
{
    Bytes out;
    Botan::DER_Encoder(out).start_cons(Botan::SEQUENCE).encode(value, Botan::OCTET_STRING)
        .encode(Botan::BigInt(flags)).end_cons();
    return out;
}

// The first three octet strings are filler with distinct bytes. The masks go in at whatever length
// they have, so a test can pass 15, 17 or 32 bytes.
Bytes extendedOtpValue(const Bytes& masks, uint32_t offset, uint32_t size, uint32_t flags)
{
    Bytes out;
    Botan::DER_Encoder(out).start_cons(Botan::SEQUENCE)
        .encode(Bytes(16, 0x11), Botan::OCTET_STRING)
        .encode(Bytes(16, 0x22), Botan::OCTET_STRING)
        .encode(Bytes(32, 0x33), Botan::OCTET_STRING)
        .encode(masks, Botan::OCTET_STRING)
        .encode(Botan::BigInt(offset))
        .encode(Botan::BigInt(size))
        .encode(Botan::BigInt(flags))
        .end_cons();
    return out;
}

std::string opensslKeyFingerprint(const Bytes& certificate, const std::string& hash)
{
    const std::string digest = run("openssl x509 -inform DER -in '" + writeTemporary(certificate) +
                                   "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -" + hash + " -r");
    // The -r format puts the digest first, with a space behind it.
    std::string hex = digest.substr(0, digest.find(' '));
    // toupper is defined only for unsigned char values and EOF, hence the parameter type.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return hex;
}

} // namespace kptest
