// Key derivation and decryption of encrypted TI secure binaries, and the hex dump that shows their salt.
#include "security/TiSecureBinaryData.h"

#include <botan/cipher_mode.h>
#include <botan/kdf.h>

#include <iomanip>
#include <iostream>

// An empty result means failure, with the reason in lastError; exceptions from Botan do not leave
// this method.
TiSecureBinaryData::SecretBytes TiSecureBinaryData::deriveKey(const SecretBytes& secret, const Bytes& salt, size_t length)
{
    try
    {
        auto kdf = Botan::KDF::create("HKDF(SHA-512)");
        if (!kdf)
        {
            lastError = "Failed to create KDF object";
            return {};
        }
        const size_t outputLength = length == 0 ? secret.size() : length;
        return kdf->derive_key(outputLength, secret.data(), secret.size(), salt.data(), salt.size(), nullptr, 0);
    }
    catch (const std::exception& error)
    {
        lastError = std::string("Key derivation error: ") + error.what();
        return {};
    }
}

// Takes the whole file or just the image, as it counts back from the end of `data`. A certificate
// must have been parsed before, because the image size, IV, random string and salt all come from
// `parser`. An empty result goes with a message in lastError, except when the decrypted image
// itself is empty once its tail is dropped.
TiSecureBinaryData::Bytes TiSecureBinaryData::decryptBinary(const Bytes& data, const SecretBytes& key)
{
    if (!parser)
    {
        lastError = "Certificate parser not initialized";
        return {};
    }
    const auto boot = parser->getBootSequence();
    if (!boot)
    {
        lastError = "Boot sequence information missing";
        return {};
    }
    const auto encryption = parser->getEncryption();
    if (!encryption)
    {
        lastError = "Encryption information missing";
        return {};
    }
    // A copy, so that the derived key can replace it while the caller's key stays as it is. With a
    // flag other than 1 the key is used directly.
    SecretBytes activeKey = key;
    if (encryption->keyDerivationFlag == 1)
    {
        const auto derivation = parser->getKeyDerivation();
        if (!derivation)
        {
            lastError = "Key derivation requested but information missing";
            return {};
        }
        hexDump(derivation->salt, derivation->salt.size(), "Salt");
        // Length 0 keeps the size of the input key: 32 bytes in give 32 bytes out, the size
        // AES-256 needs.
        activeKey = deriveKey(key, derivation->salt, 0);
        // deriveKey has already set lastError, so nothing is added here.
        if (activeKey.empty())
            return {};
    }
    try
    {
        // Without padding, finish() accepts only whole 16-byte blocks. An image size such as
        // 0x1001 makes it throw, which the handler below turns into an empty result.
        auto cipher = Botan::Cipher_Mode::create("AES-256/CBC/NoPadding", Botan::DECRYPTION);
        if (!cipher)
        {
            lastError = "Failed to create cipher object";
            return {};
        }
        cipher->set_key(activeKey);
        cipher->start(encryption->iv);
        if (data.empty())
        {
            lastError = "No binary data found";
            return {};
        }
        if (boot->imageSize == 0)
        {
            lastError = "No encrypted data found";
            return {};
        }
        if (boot->imageSize > data.size())
        {
            lastError = "Image size exceeds the data.";
            return {};
        }
        // The size check above has to come first, or the start iterator would lie before the data.
        // The buffer is decrypted in place and wiped when released.
        Botan::secure_vector<uint8_t> plain(data.end() - static_cast<std::ptrdiff_t>(boot->imageSize), data.end());
        cipher->finish(plain);
        if (encryption->randomString.size() > plain.size())
        {
            lastError = "Random string exceeds the decrypted image.";
            return {};
        }
        // The random string sits at the end of the plaintext and must go before the zeros, or it
        // would shield them. With 0x40 decrypted bytes and a 0x20-byte string, 0x20 remain.
        plain.resize(plain.size() - encryption->randomString.size());
        // Zero bytes that belong to the image look the same as fill, so the result can be shorter
        // than the image was; do not use its length as the image size.
        while (!plain.empty() && plain.back() == 0)
            plain.pop_back();
        return Bytes(plain.begin(), plain.end());
    }
    catch (const std::exception& error)
    {
        lastError = std::string("Decryption error: ") + error.what();
        return {};
    }
}

TiSecureBinaryData::Bytes TiSecureBinaryData::getImageData(const SecretBytes& key)
{
    // imageData is filled by load(), so that has to succeed first.
    return decryptBinary(imageData, key);
}

void TiSecureBinaryData::hexDump(const Bytes& data, size_t count, const std::string& label)
{
    std::ostream& out = std::cout;
    // std::hex and the fill character stay set on std::cout, so both are saved here and put back
    // at the end. The width needs no saving, as it resets after each output.
    const std::ios::fmtflags flags = out.flags();
    const char fill = out.fill();
    if (!label.empty())
        out << label << "\n";
    // A count beyond the data is cut to its size, so callers may pass a larger one.
    const size_t shown = std::min(count, data.size());
    for (size_t i = 0; i < shown; ++i)
    {
        if (i % 16 == 0)
        {
            if (i != 0)
                out << "\n";
            out << std::hex << std::nouppercase << std::setw(8) << std::setfill('0') << i << ": ";
        }
        // The cast makes the stream print a number; a uint8_t would come out as a character.
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(data[i]) << " ";
        if (i % 16 == 7)
            out << " ";
    }
    out << "\n";
    out.flags(flags);
    out.fill(fill);
}
