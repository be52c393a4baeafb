// The documentation tools over the manual's index: coverage, ranked search, one section and the section
// tree; their catalogue rows. The lookups over the structured document are in DocLookups.cpp.
#include "torvex/agent/McpServer.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/ToolSchemas.h"

#include <boost/format.hpp>

namespace agent {

namespace {

// Used both as the default announced in the input schema and as the fallback in toolSearchDocs.
// The description of top_k repeats the number as text, so the two change together.
constexpr int64_t kDefaultTopK = 5;

using Handler = void (McpServer::*)(const rapidjson::Value&, const rapidjson::Value&, std::string&);

struct DocToolRow
{
    const char* name;
    const char* description;
    Handler handler;
};

// One argument of one tool, tied to its DocToolRow by the tool name alone. A name that equals no
// row is not reported; the argument just stays out of the schemas.
struct DocProperty
{
    const char* tool;
    const char* name;
    const char* type; // nullptr: untyped
    const char* description;
    bool required;
};

// The order of the rows is the order of the properties in a schema. A tool without rows, such as
// capabilities, gets a schema with no properties.
const DocProperty kProperties[] = {
    {"search_docs", "query", "string", "Natural-language search query.", true},
    {"search_docs", "top_k", "integer", "Maximum results to return (default 5).", false},
    {"get_section", "section_id", "string",
        "Section id from search_docs / list_sections (e.g. '4.7.1'); a title fragment also works.", true},
    {"list_sections", "prefix", "string",
        "Optional id prefix to filter to a subtree, e.g. '4.7' returns 4.7 and its subsections. Empty lists the "
        "whole tree.",
        false},
    {"lookup_error_code", "code", nullptr, "Primary Torvex error code, as an integer or a string (e.g. 9 or \"9\").",
        true},
    {"lookup_command", "name", "string", "Command verb, e.g. 'dared-cp'.", true},
    {"lookup_api_function", "name", "string", "DLL API function name, e.g. 'tvxProgram'.", true},
};

// Gathers the rows of one tool into a property object and a list of required names, then lets
// objectInputSchema join both. For search_docs that gives query and top_k as properties, with only
// query required.
rapidjson::Document inputSchemaOf(const std::string& tool)
{
    rapidjson::Document properties(rapidjson::kObjectType);
    auto& allocator = properties.GetAllocator();
    std::vector<std::string> required;
    for (const DocProperty& property : kProperties)
    {
        if (tool != property.tool)
            continue;
        // A row without a type takes the untyped form because its handler accepts more than one:
        // code may be an integer or a string.
        rapidjson::Value schema = property.type ? schemaProperty(property.type, property.description, allocator)
                                                : schemaUntypedProperty(property.description, allocator);
        if (std::string(property.name) == "top_k")
            schema.AddMember("default", kDefaultTopK, allocator);
        properties.AddMember(rapidjson::StringRef(property.name), schema, allocator);
        if (property.required)
            required.emplace_back(property.name);
    }
    return objectInputSchema(properties, required);
}

// Describes the structured answer of toolSearchDocs, an object whose results member is an array of
// objects, and must follow any change of that shape.
rapidjson::Document searchOutputSchema()
{
    rapidjson::Document schema(rapidjson::kObjectType);
    auto& allocator = schema.GetAllocator();
    // Built from the inside out: AddMember moves the value and leaves its source null, so items,
    // results and properties must each be complete before being added to the next.
    rapidjson::Value items(rapidjson::kObjectType);
    items.AddMember("type", "object", allocator);
    rapidjson::Value results(rapidjson::kObjectType);
    results.AddMember("type", "array", allocator);
    results.AddMember("items", items, allocator);
    rapidjson::Value properties(rapidjson::kObjectType);
    properties.AddMember("results", results, allocator);
    schema.AddMember("type", "object", allocator);
    schema.AddMember("properties", properties, allocator);
    return schema;
}

// Shared by usableCorpus and toolCapabilities, so both word the failure alike. The reason goes in
// as an argument, so a percent sign in it is not read as a placeholder.
std::string corpusUnavailableMessage(const std::string& reason)
{
    return (boost::format("Documentation corpus unavailable (%1%). Regenerate it with doc/regen.sh.") % reason).str();
}

} // namespace

// Builds a ToolDefinition from each row and registers it. A new tool needs its row here, its
// arguments in kProperties under the same name, and a handler with the common signature.
void McpServer::addDocumentationTools()
{
    const DocToolRow rows[] = {
        {"capabilities",
            "Report documentation coverage and health: whether the manual corpus is loaded and how many sections, "
            "error codes, commands and API functions are indexed. Call first to confirm the docs are available.",
            &McpServer::toolCapabilities},
        {"search_docs",
            "Search the Torvex manual and return the best-matching sections (id, title, breadcrumb path, score, "
            "query-biased snippet). Use get_section to read a result in full.",
            &McpServer::toolSearchDocs},
        {"get_section",
            "Return the full text of a manual section by id, plus its breadcrumb path and cross-referenced section "
            "ids.",
            &McpServer::toolGetSection},
        {"list_sections",
            "Browse the manual's section tree (id, title, path, level), optionally filtered to a subtree by id "
            "prefix.",
            &McpServer::toolListSections},
        {"lookup_error_code",
            "Return the meaning of a Torvex primary error code (the flash error codes listed in the manual's Error "
            "Codes section) and point to that section. Probe and target messages such as 'Connect:95', 'Error -1170' "
            "or a tvx-gdb exit status are not in this table: search_docs finds them.",
            &McpServer::toolLookupErrorCode},
        {"lookup_command", "Return a tvx-cli command, its option flags, and the section that documents it.",
            &McpServer::toolLookupCommand},
        {"lookup_api_function", "Return a Torvex DLL API function (name, summary, documenting section).",
            &McpServer::toolLookupApiFunction},
    };
    for (const DocToolRow& row : rows)
    {
        ToolDefinition tool;
        tool.name = row.name;
        tool.description = row.description;
        tool.inputSchema = inputSchemaOf(row.name);
        if (tool.name == "search_docs")
            tool.outputSchema = searchOutputSchema();
        // Copied out of the row because the lambda outlives the local array; a reference to row
        // would dangle. The lambda also keeps this, so the server must stay in place while its
        // tools can be called.
        const Handler handler = row.handler;
        tool.handler = [this, handler](const rapidjson::Value& arguments, const rapidjson::Value& id,
                           std::string& reply) { (this->*handler)(arguments, id, reply); };
        addTool(std::move(tool));
    }
}

// Gives the index when the calling tool can use it; a null return means the refusal is already in
// reply and the caller only has to return. With lookup set, the structured document must be a JSON
// object too, so the search and section tools can work where the exact lookups are refused.
const DocIndex* McpServer::usableCorpus(bool lookup, const rapidjson::Value& id, std::string& reply) const
{
    const DocIndex* index = mDocIndex.get();
    if (index && index->loaded() && (!lookup || index->structured().IsObject()))
        return index;
    const std::string reason = index && !index->loadError().empty() ? index->loadError() : "corpus not loaded";
    makeTextResult(id, corpusUnavailableMessage(reason), true, reply);
    return nullptr;
}

// Reports on the corpus instead of needing it, so it does not go through usableCorpus: an
// unavailable corpus is a valid answer here and passes false where the other tools pass true.
void McpServer::toolCapabilities(const rapidjson::Value&, const rapidjson::Value& id, std::string& reply)
{
    const DocIndex* index = mDocIndex.get();
    const std::string directory = corpusDir();
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    structured.AddMember("corpus_loaded", index && index->loaded(), allocator);
    structured.AddMember("corpus_dir", textValue(directory, allocator), allocator);
    if (!index || !index->loaded())
    {
        const std::string error = index ? index->loadError() : "corpus not initialised";
        structured.AddMember("error", textValue(error, allocator), allocator);
        const std::string reason = index && !index->loadError().empty() ? index->loadError() : "corpus not loaded";
        return makeToolResult(id, corpusUnavailableMessage(reason), structured, false, reply);
    }
    const rapidjson::Value& document = index->structured();
    const rapidjson::Value* codes = findMember(document, "error_codes");
    const rapidjson::Value* commands = findMember(document, "commands");
    const rapidjson::Value* functions = findMember(document, "api_functions");
    const uint64_t sections = index->sections().size();
    // Error codes are an object keyed by code, so its members are counted; commands and functions
    // are arrays. A member that is missing or of another type counts as 0, which leaves the rest
    // of the report intact.
    const uint64_t codeCount = codes && codes->IsObject() ? codes->MemberCount() : 0;
    const uint64_t commandCount = commands && commands->IsArray() ? commands->Size() : 0;
    const uint64_t functionCount = functions && functions->IsArray() ? functions->Size() : 0;
    structured.AddMember("source", textValue(index->source(), allocator), allocator);
    structured.AddMember("source_hash", textValue(index->sourceHash(), allocator), allocator);
    structured.AddMember("n_sections", sections, allocator);
    structured.AddMember("n_error_codes", codeCount, allocator);
    structured.AddMember("n_commands", commandCount, allocator);
    structured.AddMember("n_api_functions", functionCount, allocator);
    const std::string text = (boost::format("Manual corpus loaded: %1% sections, %2% error codes, %3% commands, %4% API "
                                            "functions (source %5%, hash %6%, directory %7%).") %
                              sections % codeCount % commandCount % functionCount % index->source() %
                              index->sourceHash() % directory)
                                 .str();
    makeToolResult(id, text, structured, false, reply);
}

void McpServer::toolSearchDocs(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    const DocIndex* index = usableCorpus(false, id, reply);
    if (!index)
        return;
    const std::string query = textMember(arguments, "query");
    if (query.empty())
        return makeTextResult(id, "search_docs requires a non-empty 'query'.", true, reply);
    // Only a missing or non-integer top_k gives the default: "3" or 2.5 means 5. Signed integers,
    // 0 and negative ones included, go to the search unchanged.
    const rapidjson::Value* topK = findMember(arguments, "top_k");
    // An integer beyond the signed range asks for more than there can be.
    const int64_t wanted = !topK                ? kDefaultTopK
                           : topK->IsInt64()    ? topK->GetInt64()
                           : topK->IsUint64()   ? INT64_MAX
                                                : kDefaultTopK;

    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    // Deep copy into the allocator of structured, which results joins at the end; a value added to
    // a document must have its memory in that document's allocator.
    rapidjson::Value results(index->search(query, wanted), allocator);
    std::string text;
    if (results.Empty())
        text = (boost::format("No manual sections matched: %1%") % query).str();
    else
    {
        text = (boost::format("Top %1% sections for \"%2%\":") % results.Size() % query).str();
        // score and path are read with operator[], which requires them to be present, so the
        // search must set both on each result, score as a number.
        for (const auto& result : results.GetArray())
            text += (boost::format("\n\n%1%  %2% (score %3%)\n  Path: %4%\n  %5%") % textMember(result, "id") %
                     textMember(result, "title") % realText(result["score"].GetDouble()) %
                     joinStrings(result["path"], " > ") % textMember(result, "snippet"))
                        .str();
        text += "\n\nUse get_section on an id for the full text.";
    }
    // Added only after the text is complete, since AddMember moves the content and leaves results
    // null.
    structured.AddMember("results", results, allocator);
    makeToolResult(id, text, structured, false, reply);
}

void McpServer::toolGetSection(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    const DocIndex* index = usableCorpus(false, id, reply);
    if (!index)
        return;
    const std::string sectionId = textMember(arguments, "section_id");
    if (sectionId.empty())
        return makeTextResult(id, "get_section requires a 'section_id'.", true, reply);
    rapidjson::Document section;
    if (!index->getSection(sectionId, section))
        return makeTextResult(id, (boost::format("No such section: %1%") % sectionId).str(), true, reply);
    // xrefs, level and path are read by operator[], so getSection must set them whenever it
    // returns true. An empty xrefs is shown as "none" in the text.
    const std::string xrefs = joinStrings(section["xrefs"], ", ");
    const std::string text = (boost::format("Section %1%: %2% (label %3%, level %4%)\nPath: %5%\nCross-references: "
                                            "%6%\n\n%7%") %
                              textMember(section, "id") % textMember(section, "title") % textMember(section, "label") %
                              section["level"].GetInt() % joinStrings(section["path"], " > ") %
                              (xrefs.empty() ? "none" : xrefs) % textMember(section, "body"))
                                 .str();
    makeToolResult(id, text, section, false, reply);
}

void McpServer::toolListSections(const rapidjson::Value& arguments, const rapidjson::Value& id, std::string& reply)
{
    const DocIndex* index = usableCorpus(false, id, reply);
    if (!index)
        return;
    rapidjson::Document structured(rapidjson::kObjectType);
    auto& allocator = structured.GetAllocator();
    // A missing prefix reads as an empty text, which the tool's description defines as the whole
    // tree. A prefix without sections gives "0 section(s):" and an empty array, not a refusal.
    rapidjson::Value entries(index->listSections(textMember(arguments, "prefix")), allocator);
    std::string text = (boost::format("%1% section(s):") % entries.Size()).str();
    for (const auto& entry : entries.GetArray())
        text += (boost::format("\n  %1%  %2%  (level %3%; %4%)") % textMember(entry, "id") % textMember(entry, "title") %
                 entry["level"].GetInt() % joinStrings(entry["path"], " > "))
                    .str();
    // Last for the same reason as in toolSearchDocs: the loop reads entries, and adding it moves
    // the content away.
    structured.AddMember("sections", entries, allocator);
    makeToolResult(id, text, structured, false, reply);
}

} // namespace agent
