#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <botan/secmem.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Buffers for key material and passwords: their memory is wiped when it is released, also when a buffer
// grows and moves. Texts shorter than 16 characters are kept inside the string object itself and are not
// wiped; every key text the system handles (Base64, PEM) is longer.
using SecretBytes = Botan::secure_vector<uint8_t>;
using SecretText = std::basic_string<char, std::char_traits<char>, Botan::secure_allocator<char>>;

// JSON storage whose blocks are wiped when freed: values made on it (a parsed document, copies of its
// members) leave nothing behind. Shared by the whole process and safe from any thread.
boost::json::storage_ptr wipingJsonStorage();

// Parses one JSON document into values on wiping storage; the parser's own working memory is wiped as
// well. Invalid UTF-8 inside strings is accepted, as the serializer writes it. None on any syntax error.
std::optional<boost::json::value> parseSecretJson(std::string_view text);
// Compact JSON text of `value`, in a wiped buffer.
SecretText serializeSecretJson(const boost::json::value& value);

// Base64 through Botan's constant-time codec: standard alphabet, "=" padding, one line.
SecretText encodeSecretBase64(const uint8_t* bytes, size_t size);
// Decodes Base64, ignoring blanks and line breaks. Throws std::invalid_argument naming `what` on any other
// character outside the alphabet or a malformed end; the text never repeats a character of the input.
SecretBytes decodeSecretBase64(std::string_view text, const std::string& what);
