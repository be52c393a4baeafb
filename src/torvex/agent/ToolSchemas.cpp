/*
 * Builds the JSON Schema pieces that describe tools. The property builders allocate from the
 * caller's document, so their values must go into that same document and not outlive it. The
 * object builders return documents of their own and deep-copy the properties they are given, which
 * leaves the caller's value usable.
 */
#include "torvex/agent/ToolSchemas.h"

#include "torvex/agent/AgentJson.h"

namespace agent {

rapidjson::Value schemaProperty(const std::string& type, const std::string& description,
    rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value property(rapidjson::kObjectType);
    // The key is a literal that rapidjson only references; the text comes from the caller and
    // needs the allocator.
    property.AddMember("type", textValue(type, allocator), allocator);
    property.AddMember("description", textValue(description, allocator), allocator);
    return property;
}

rapidjson::Value schemaUntypedProperty(const std::string& description, rapidjson::Document::AllocatorType& allocator)
{
    rapidjson::Value property(rapidjson::kObjectType);
    if (!description.empty())
        property.AddMember("description", textValue(description, allocator), allocator);
    return property;
}

rapidjson::Document emptyInputSchema()
{
    return objectInputSchema(rapidjson::Value(rapidjson::kObjectType), {});
}

rapidjson::Document objectInputSchema(const rapidjson::Value& properties, const std::vector<std::string>& required)
{
    rapidjson::Document schema(rapidjson::kObjectType);
    auto& allocator = schema.GetAllocator();
    schema.AddMember("type", "object", allocator);
    schema.AddMember("properties", rapidjson::Value(properties, allocator), allocator);
    // Left out when empty, since older JSON Schema drafts do not allow an empty "required" list.
    if (!required.empty())
    {
        rapidjson::Value names(rapidjson::kArrayType);
        for (const std::string& name : required)
            names.PushBack(textValue(name, allocator), allocator);
        schema.AddMember("required", names, allocator);
    }
    // This member is what makes checkToolArguments refuse names that the schema does not list.
    schema.AddMember("additionalProperties", false, allocator);
    return schema;
}

// Stays open, unlike the input schema: a result may carry members beyond the described ones.
rapidjson::Document objectOutputSchema(const rapidjson::Value& properties)
{
    rapidjson::Document schema(rapidjson::kObjectType);
    auto& allocator = schema.GetAllocator();
    schema.AddMember("type", "object", allocator);
    schema.AddMember("properties", rapidjson::Value(properties, allocator), allocator);
    return schema;
}

rapidjson::Value arraySchemaProperty(const std::string& itemType, rapidjson::Document::AllocatorType& allocator)
{
    // Only the type of the items is described; an array of objects with known members has to be
    // built by hand.
    rapidjson::Value items(rapidjson::kObjectType);
    if (itemType == "string")
        items = schemaProperty(itemType, "", allocator);
    else
        items.AddMember("type", textValue(itemType, allocator), allocator);
    rapidjson::Value property(rapidjson::kObjectType);
    property.AddMember("type", "array", allocator);
    property.AddMember("items", items, allocator);
    return property;
}

} // namespace agent
