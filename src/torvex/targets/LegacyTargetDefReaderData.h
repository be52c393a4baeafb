#pragma once

#include "torvex/targets/LegacyTargetDefReader.h"

#include <rapidxml.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The results of parsing one legacy target description.
class LegacyTargetDefReaderData
{
public:
    bool parse(std::string xml);
    bool parseTopLevelLoader(const rapidxml::xml_node<char>* razData, std::ostream& lines);
    bool parseNextLevelLoaders(const rapidxml::xml_node<char>* razData, std::ostream& lines);

    std::string getTargetDefScript() const { return mScript; }
    bool getBootRecord(LegacyTargetDefReader::BootRecord& record) const;

    std::string mLastError;
    std::string mScript;
    std::string mTargetName;
    std::vector<uint16_t> mBootWords;
    uint32_t mBootAddress = 0;

private:
    bool fail(std::string message);
    // `targetconf`, `protocols` and the first `protocol`; false with the message of the first one missing.
    bool findProtocol(const rapidxml::xml_node<char>* razData, const rapidxml::xml_node<char>*& targetConf,
                      const rapidxml::xml_node<char>*& protocol);
    // The element's text when it is empty or a Lua number or boolean; otherwise false.
    bool expressionValue(const rapidxml::xml_node<char>* element, std::string& value);
    // The `mode` value, "0" without one.
    bool loaderMode(const rapidxml::xml_node<char>* protocol, std::string& mode);
    bool writePrimaryBootLoader(const rapidxml::xml_node<char>* razData, const rapidxml::xml_node<char>* protocol,
                                const std::string& bootClass, std::ostream& lines);
    bool writeBootRecord(const rapidxml::xml_node<char>* bootRecord, std::ostream& lines);
};
