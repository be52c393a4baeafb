#pragma once

#include <optional>
#include <string>

// A version text "major.minor.patch-build" read like the C format "%d.%d.%d-%d": fields the text does not
// supply are 0, and a field beyond the 32-bit range counts as not given, as do the fields after it.
struct VersionNumbers
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;
};
VersionNumbers readVersionNumbers(const std::string& text);

// True when `candidate`'s numbers are greater than `own`'s, first differing field deciding.
bool isNewerVersion(const std::string& own, const std::string& candidate);

// The largest answer body that can carry a version.
constexpr size_t kMaxVersionBodySize = 2048;

// The version in the first h2 element of `body` that names one (on one line); nullopt without a match or
// when the body is longer than kMaxVersionBodySize.
std::optional<std::string> extractVersion(const std::string& body);
