#pragma once

#include <string>

// Generated target scripts carry keys in their "enckeys" and "sigkey" settings; logs and error texts
// must not.

// The script with the value of every line that sets a secret setting replaced by "<redacted>". A value
// inserted unescaped may run over several lines; they are dropped up to the one that closes the call.
std::string redactSecrets(const std::string& script);

// An error text of running `script` without the secrets: what follows a position on a line that sets a
// secret ("<chunk>:<line>:", the chunk being "script" for script texts and the file name for files) is
// replaced by "<redacted>", and so is every piece of a secret value that the text quotes elsewhere.
std::string redactSecretsInError(const std::string& error, const std::string& script,
                                 const std::string& chunk = "script");
