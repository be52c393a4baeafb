#pragma once

#include <string>

// Decodes standard Base64 (RFC 4648 alphabet). Every character outside the alphabet is skipped (line
// breaks, padding, stray punctuation), so texts wrapped or padded by any writer decode alike; a final
// group too short to make a byte is dropped. Returns the decoded bytes, empty when nothing decodes.
std::string decodeBase64SkippingOthers(const std::string& text);

// Encodes bytes in standard Base64 with "=" padding, on one line.
std::string encodeBase64OneLine(const std::string& bytes);
