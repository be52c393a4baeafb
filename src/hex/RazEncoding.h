#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text forms used by RAZ containers: checksum, Base64 payload and the shortened, printable form of texts
// taken from a file.

// Adler-32 (RFC 1950) of a byte string.
uint32_t adler32(std::string_view bytes);

// The checksum's text: lowercase hexadecimal without leading zeros or prefix.
std::string checksumText(uint32_t checksum);

// Parses a stored checksum text: leading white space skipped, an optional "0x", hexadecimal digits up to
// the first other character. No digit at all, or a value beyond 32 bits, gives no checksum (which never
// matches a payload).
std::optional<uint32_t> parseChecksum(std::string_view text);

// Standard Base64 with "=" padding on a single line.
std::string encodeBase64(std::string_view bytes);

// Decodes Base64, skipping every character outside the alphabet (so re-wrapped text decodes). False when
// no byte results.
bool decodeBase64(std::string_view text, std::string& bytes);

// At most `maxLength` characters of `text`, every byte outside 0x20..0x7E shown as ".", and "..." when
// the text was longer.
std::string printableText(std::string_view text, size_t maxLength = 32);
