#pragma once

#include <rapidxml.hpp>

#include <string>

// A legacy chip description element, copied and renamed "chip" (with a "script64" child holding
// `script64` when that is not empty), as the XML text of a document of its own: the form the legacy
// chip reader takes.
std::string legacyChipText(const rapidxml::xml_node<char>* chip, const std::string& script64);
