#pragma once

#include <rapidjson/document.h>

#include <string>
#include <vector>

// The small JSON reads and builds the agent's request handling and documentation index share.
namespace agent {

// The member of that name of an object; null for a missing member or a value that is no object.
const rapidjson::Value* findMember(const rapidjson::Value& object, const char* name);
// A text value's bytes.
std::string textOf(const rapidjson::Value& text);
// The text member of that name; the empty text when it is missing or no text.
std::string textMember(const rapidjson::Value& object, const char* name);
bool isText(const rapidjson::Value& value, const char* text);
rapidjson::Value textValue(const std::string& text, rapidjson::Document::AllocatorType& allocator);
// An array of the texts, in order.
rapidjson::Value textArray(const std::vector<std::string>& texts, rapidjson::Document::AllocatorType& allocator);
// The text elements of an array joined by `separator`, which comes before an element whenever the text so
// far is not empty; other elements are skipped, and a value that is no array gives the empty text.
std::string joinStrings(const rapidjson::Value& array, const std::string& separator);
// A real as the tool texts show it: Boost.JSON's shortest form with an exponent (3.08 is "3.08E0").
std::string realText(double value);

} // namespace agent
