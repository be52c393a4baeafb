#pragma once

#include <rapidjson/document.h>

#include <string>

// A JSON value as compact text (no white space between tokens).
std::string toCompactJson(const rapidjson::Value& value);

// Parses `text` with the system's bounded parser; true only when the root is an object.
bool parseJsonObject(rapidjson::Document& document, const std::string& text);
