#pragma once

#include <string>
#include <string_view>

// The one Base64 of the system: standard alphabet (RFC 4648), "=" padding.

// Encodes bytes on a single line.
std::string encodeBase64(std::string_view bytes);

// Decodes Base64, skipping every character outside the alphabet (line breaks, padding, stray
// punctuation), so texts wrapped or padded by any writer decode alike; a final group too short to make a
// byte is dropped. False, with `bytes` empty, when no byte results.
bool decodeBase64(std::string_view text, std::string& bytes);
