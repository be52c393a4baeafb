#pragma once

#include <rapidjson/document.h>

#include <string>
#include <vector>

// The builders of the tools' input schemas: a closed object schema, typed and untyped properties.
namespace agent {

// {"type": type, "description": description}; the description stays even when empty.
rapidjson::Value schemaProperty(const std::string& type, const std::string& description,
    rapidjson::Document::AllocatorType& allocator);
// {"description": description}, or {} for an empty description: any JSON value is accepted.
rapidjson::Value schemaUntypedProperty(const std::string& description, rapidjson::Document::AllocatorType& allocator);
// {"type": "object", "properties": {}, "additionalProperties": false}.
rapidjson::Document emptyInputSchema();
// {"type": "object", "properties": properties, "required": [...] (only when some are), "additionalProperties":
// false}, with a copy of `properties`.
rapidjson::Document objectInputSchema(const rapidjson::Value& properties, const std::vector<std::string>& required);

// An output schema: {"type": "object", "properties": properties}, with a copy of `properties`.
rapidjson::Document objectOutputSchema(const rapidjson::Value& properties);
// {"type": "array", "items": ...}: items {"type": "string", "description": ""} for "string", {"type": itemType}
// for any other type.
rapidjson::Value arraySchemaProperty(const std::string& itemType, rapidjson::Document::AllocatorType& allocator);

} // namespace agent
