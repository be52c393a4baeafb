#pragma once

#include <cstddef>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* bytes, std::size_t length);
