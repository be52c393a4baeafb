#pragma once

#include <botan/secmem.h>

#include <cstdint>
#include <optional>
#include <string>

// A signing specification: an inline PKCS#8 key, or a key on a PKCS#11 token. The PIN and the key are
// held in buffers that are wiped when freed.
struct SigningKeyConfig
{
    std::optional<std::string> provider;
    std::optional<Botan::secure_vector<uint8_t>> pin;
    std::optional<std::string> id;
    std::optional<std::string> tag;
    std::optional<uint32_t> slot;
    std::optional<Botan::secure_vector<uint8_t>> key;
    std::optional<std::string> wrappedKey;
};

// Reads the JSON specification into `config`; false with the reason in `reason`. The strings of the parsed
// document that held the PIN and the key are wiped before it is freed.
bool deserializeConfig(const std::string& text, SigningKeyConfig& config, std::string& reason);
