#pragma once

#include <string>
#include <vector>

// What the tests of the legacy XML readers share.
namespace legacytest {

// Lines as the readers write them: each with its line feed.
inline std::string lines(const std::vector<std::string>& each)
{
    std::string text;
    for (const auto& line : each)
        text += line + "\n";
    return text;
}

// A raz-data document for target T1 with one protocol; the extras go inside raz-data and targetconf.
inline std::string razData(const std::string& protocol, const std::string& razExtras = "",
                           const std::string& targetConfExtras = "")
{
    return "<raz-data><target>T1</target>" + razExtras + "<targetconf>" + targetConfExtras + "<protocols><protocol>"
           + protocol + "</protocol></protocols></targetconf></raz-data>";
}

} // namespace legacytest
