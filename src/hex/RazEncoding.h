#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text forms used by RAZ containers: checksum and the shortened, printable form of texts taken from a
// file (the payload's Base64 is utils/Base64.h).

// Adler-32 (RFC 1950) of a byte string.
uint32_t adler32(std::string_view bytes);

// The checksum's text: lowercase hexadecimal without leading zeros or prefix.
std::string checksumText(uint32_t checksum);

// Parses a stored checksum text: leading white space skipped, an optional "0x", hexadecimal digits up to
// the first other character. No digit at all, or a value beyond 32 bits, gives no checksum (which never
// matches a payload).
std::optional<uint32_t> parseChecksum(std::string_view text);

// At most `maxLength` characters of `text`, every byte outside 0x20..0x7E shown as ".", and "..." when
// the text was longer.
std::string printableText(std::string_view text, size_t maxLength = 32);
