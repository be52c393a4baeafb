#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one Base64 of the system: standard alphabet (RFC 4648), "=" padding. A table codec: it does not
// run in constant time, so it is for payloads that are ciphertext or public (images, scripts, banners),
// never for key material or passphrases.

// Encodes bytes on a single line.
std::string encodeBase64(std::string_view bytes);
// Replaces the bytes in `data` by their encoding, in data's own buffer when its capacity allows, so that
// a large payload needs no second buffer.
void encodeBase64InPlace(std::string& data);

// Decodes Base64, skipping every character outside the alphabet (line breaks, padding, stray
// punctuation), so texts wrapped or padded by any writer decode alike; a final group too short to make a
// byte is dropped. False, with `bytes` empty, when no byte results.
bool decodeBase64(std::string_view text, std::string& bytes);
// The same into `out`, which has room for text.size() / 4 * 3 + 3 bytes and may lie over the text itself
// when it starts at or before it (no byte is written before the characters it comes from are read).
// Returns the number of bytes written.
size_t decodeBase64To(std::string_view text, char* out);
