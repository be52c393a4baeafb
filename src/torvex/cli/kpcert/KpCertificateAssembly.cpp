/*
 * Encodes an X.509 certificate body in DER, signs it, and wraps body, algorithm and signature into
 * the finished certificate. assembleSelfSignedCertificate makes the signer first, then the
 * validity and serial, then the body, and signs last. makeSigner and signingFailureText are also
 * open to callers that sign other data, so those signatures get the same format and failure
 * wording.
 */
#include "torvex/cli/kpcert/KpCertificateAssembly.h"

#include <botan/asn1_time.h>
#include <botan/der_enc.h>
#include <botan/pk_keys.h>
#include <botan/pubkey.h>

#include <chrono>
#include <exception>

namespace cli {

namespace {

// 30 days come to 2,592,000 seconds; the sum with the clock is used only when the vectors give no
// end time.
constexpr std::chrono::seconds kValidity{30 * 24 * 60 * 60};

// A UTCTime text of the vectors, or the clock's time (UTCTime before 2050, GeneralizedTime from then on).
Botan::X509_Time validityTime(const std::string& text, std::chrono::system_clock::time_point clock)
{
    return text.empty() ? Botan::X509_Time(clock) : Botan::X509_Time(text, Botan::UTC_TIME);
}

KpBytes tbsCertificate(const KpBytes& serial, const KpBytes& algorithm, const Botan::X509_Time& notBefore,
                       const Botan::X509_Time& notAfter, const Botan::Public_Key& subjectKey,
                       const std::vector<KpExtension>& extensions)
{
    // One name serves as both issuer and subject, which a self-signed certificate needs to be
    // equal.
    const KpBytes name = kpCertificateName();
    KpBytes out;
    Botan::DER_Encoder der(out);
    // The explicit [0] value 2 means version 3, the version that allows extensions. Parts written
    // with raw_bytes are already DER and are copied without a new tag.
    der.start_cons(Botan::SEQUENCE)
        .start_explicit(0)
        .encode(size_t{2})
        .end_explicit()
        .raw_bytes(serialNumberInteger(serial))
        .raw_bytes(algorithm)
        .raw_bytes(name)
        .start_cons(Botan::SEQUENCE)
        .encode(notBefore)
        .encode(notAfter)
        .end_cons()
        .raw_bytes(name)
        .raw_bytes(subjectKey.subject_public_key())
        .start_explicit(3)
        .start_cons(Botan::SEQUENCE);
    // No critical flag is written, so a reader takes the standard's default, non-critical.
    for (const auto& extension : extensions)
        der.start_cons(Botan::SEQUENCE)
            .encode(Botan::OID(extension.oid))
            .encode(extension.value, Botan::OCTET_STRING)
            .end_cons();
    der.end_cons().end_explicit().end_cons();
    return out;
}

} // namespace

std::unique_ptr<Botan::PK_Signer> makeSigner(const Botan::Private_Key& key, int32_t scheme,
                                             Botan::RandomNumberGenerator& rng)
{
    // An RSA signature is a single value, with no r and s to wrap in a SEQUENCE.
    const Botan::Signature_Format format = key.algo_name() == "RSA" ? Botan::IEEE_1363 : Botan::DER_SEQUENCE;
    return std::make_unique<Botan::PK_Signer>(key, rng, signatureScheme(key, scheme), format);
}

std::string signingFailureText(const std::exception& failure, bool tokenKey)
{
    return (tokenKey ? "PKCS11 " : "") + std::string(failure.what());
}

bool assembleSelfSignedCertificate(const Botan::Private_Key& signingKey, const Botan::Public_Key& subjectKey,
                                   bool tokenKey, int32_t scheme, const KpCertVectors& vectors,
                                   const std::vector<KpExtension>& extensions, Botan::RandomNumberGenerator& rng,
                                   KpBytes& certificate, std::string& error)
{
    try
    {
        // X.509 wants the same algorithm identifier inside the signed body and beside the
        // signature, so it is made once and used twice.
        const KpBytes algorithm = signatureAlgorithmIdentifier(signingKey, scheme);
        std::unique_ptr<Botan::PK_Signer> signer;
        try
        {
            signer = makeSigner(signingKey, scheme, rng);
        }
        catch (const std::exception& failure)
        {
            // Only the two inner handlers add the token mark; other failures, such as encoding
            // ones, reach the outer handler and stay unmarked.
            error = signingFailureText(failure, tokenKey);
            return false;
        }
        const auto notBeforeClock = std::chrono::system_clock::now();
        const auto notAfterClock = std::chrono::system_clock::now() + kValidity;
        const Botan::X509_Time notBefore = validityTime(vectors.notBefore, notBeforeClock);
        const Botan::X509_Time notAfter = validityTime(vectors.notAfter, notAfterClock);
        KpBytes serial = randomSerialNumber(rng);
        if (!vectors.serial.empty())
            serial = vectors.serial;
        const KpBytes tbs = tbsCertificate(serial, algorithm, notBefore, notAfter, subjectKey, extensions);
        KpBytes signature;
        try
        {
            signature = signer->sign_message(tbs, rng);
        }
        catch (const std::exception& failure)
        {
            error = signingFailureText(failure, tokenKey);
            return false;
        }
        // The very bytes that were signed are copied in, since any difference would void the
        // signature. The output is assigned only after signing succeeded.
        certificate = derOf(
            [&](Botan::DER_Encoder& der)
            {
                der.start_cons(Botan::SEQUENCE)
                    .raw_bytes(tbs)
                    .raw_bytes(algorithm)
                    .encode(signature, Botan::BIT_STRING)
                    .end_cons();
            });
        return true;
    }
    catch (const std::exception& failure)
    {
        error = failure.what();
        return false;
    }
}

} // namespace cli
