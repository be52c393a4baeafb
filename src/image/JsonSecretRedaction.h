#pragma once

#include <string>

// The JSON text with the values of every secret member ("debug_password", "pass_phrase", "password",
// "keys", "enckeys", "sigkey", "target_access"), at any depth, replaced by "<redacted>", as compact JSON.
// A text that is no JSON gives "<not JSON>": it may hold a secret that cannot be found.
std::string redactJsonSecrets(const std::string& jsonText);
