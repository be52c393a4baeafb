#pragma once

#include <rapidxml.hpp>

#include <cstdint>
#include <string>

// The results of parsing one legacy chip element.
class LegacyChipDefReaderData
{
public:
    bool parse(std::string xml, std::string defaultArchitecture);
    // Writes the chip lines; assigns them to `script` only when every line could be written.
    bool parseChipDef(const rapidxml::xml_node<char>* chip, std::string& script, std::string defaultArchitecture);
    std::string getChipDefScript() const { return mScript; }

    std::string mLastError;
    std::string mScript;
    std::string mChipName;

private:
    bool fail(std::string message);
    // Reads `start` and `end` children as hexadecimal; false with the given message for a missing one.
    bool readRange(const rapidxml::xml_node<char>* element, const char* startMissing, const char* endMissing,
                   uint32_t& start, uint32_t& end);
};
