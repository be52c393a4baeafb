#include "KeysetTestSupport.h"

#include "utils/KeysetToken.h"

#include <boost/json.hpp>
#include <botan/base64.h>
#include <botan/hex.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/resource.h>

namespace keysettest {

Envelope readEnvelope(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const boost::json::object envelope = boost::json::parse(content).as_object();
    Envelope result;
    result.saltText = std::string(envelope.at("salt").as_string());
    result.dataText = std::string(envelope.at("data").as_string());
    const Botan::secure_vector<uint8_t> salt = Botan::base64_decode(result.saltText);
    result.salt.assign(salt.begin(), salt.end());
    const Botan::secure_vector<uint8_t> tokenText = Botan::base64_decode(result.dataText);
    const Botan::secure_vector<uint8_t> token =
        Botan::base64_decode(toStandardAlphabet(std::string(tokenText.begin(), tokenText.end())));
    result.token.assign(token.begin(), token.end());
    return result;
}

std::string envelopeText(const std::string& saltText, const std::string& dataText)
{
    boost::json::object envelope;
    envelope["salt"] = saltText;
    envelope["data"] = dataText;
    return boost::json::serialize(envelope);
}

std::string base64(const std::vector<uint8_t>& bytes)
{
    return Botan::base64_encode(bytes.data(), bytes.size());
}

std::string dataTextOf(const std::vector<uint8_t>& token)
{
    const std::string tokenText = toUrlSafeAlphabet(base64(token));
    return Botan::base64_encode(reinterpret_cast<const uint8_t*>(tokenText.data()), tokenText.size());
}

std::string innerDocument(const std::string& path, const std::string& password)
{
    const Envelope envelope = readEnvelope(path);
    const SecretBytes key = deriveKeysetKey(password, envelope.salt.data(), envelope.salt.size());
    SecretBytes plaintext;
    if (openKeysetToken(key, envelope.token, plaintext) != KeysetTokenCheck::Opened)
        throw std::runtime_error("the keyset does not open");
    return std::string(plaintext.begin(), plaintext.end());
}

void limitFileSize(size_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    return Botan::hex_encode(bytes, true);
}

} // namespace keysettest
