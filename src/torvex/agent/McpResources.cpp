// The resources: each manual section under the template torvex://section/{id}, and each Markdown file of
// the packaged reference directory as a listed resource. Nothing is cached, so an edited file is served at
// once.
#include "torvex/agent/McpServer.h"

#include "torvex/agent/AgentJson.h"
#include "torvex/agent/McpErrorCodes.h"

#include <boost/format.hpp>

#include <algorithm>
#include <filesystem>

namespace agent {

namespace {

namespace fs = std::filesystem;

// These prefixes serve both ways: resources/list puts the reference prefix before a file name, and
// resources/read cuts the same prefix off again. The section prefix must also match the template
// text in handleResourceTemplatesList, which spells it out separately.
const std::string kSectionPrefix = "torvex://section/";
const std::string kReferencePrefix = "torvex://reference/";

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare clamps the length to the text's own, so a text shorter than the prefix just compares
    // unequal and nothing throws.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The *.md files directly inside the directory, following links, in byte order of their names.
std::vector<std::string> referenceFileNames(const fs::path& directory)
{
    // Uses the error_code overloads throughout, so a file system failure does not throw: a missing
    // directory gives an empty list, and an error during the walk ends it with the names found so
    // far.
    std::vector<std::string> names;
    std::error_code error;
    if (!fs::is_directory(directory, error))
        return names;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error))
    {
        // Kept apart from the loop's own error, so that one entry that can't be examined, such as
        // a dangling link, is left out without ending the walk.
        std::error_code ignored;
        // The extension test is case-sensitive, so README.MD is not listed, and neither is a file
        // called just .md, which has no extension by the rules of std::filesystem. A directory
        // named x.md fails the second test.
        if (entry->path().extension() == ".md" && fs::is_regular_file(entry->path(), ignored))
            names.push_back(entry->path().filename().string());
    }
    // Directory iteration has no defined order; sorting keeps the list the same from one request
    // to the next.
    std::sort(names.begin(), names.end());
    return names;
}

// A file name inside the reference directory only: no way out of it, and nothing the file system would cut
// short at a NUL.
bool isPlainReferenceName(const std::string& name)
{
    // The test for two dots looks anywhere in the name, so a..b.md is refused as well as the
    // parent directory itself. Subdirectories can't be reached, since a single slash is enough to
    // refuse the name.
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Shared by both kinds of resource in handleResourcesRead: one contents entry, with the type given
// as Markdown whatever the text holds.
void makeContentsResponse(const rapidjson::Value& id, const rapidjson::Value& uri, const std::string& text,
    std::string& reply)
{
    rapidjson::Document result(rapidjson::kObjectType);
    auto& allocator = result.GetAllocator();
    rapidjson::Value content(rapidjson::kObjectType);
    // Echoes the URI exactly as the client sent it. The value belongs to the request, so it is
    // deep-copied with this document's allocator; a RapidJSON value can't be copied without one.
    content.AddMember("uri", rapidjson::Value(uri, allocator), allocator);
    content.AddMember("mimeType", "text/markdown", allocator);
    content.AddMember("text", textValue(text, allocator), allocator);
    rapidjson::Value contents(rapidjson::kArrayType);
    contents.PushBack(content, allocator);
    result.AddMember("contents", contents, allocator);
    McpServer::makeResultResponse(id, result, reply);
}

} // namespace

// Reads the directory afresh on each call. With no reference files the answer is an empty
// resources array, not an error. Manual sections are not listed here; clients learn of them
// through the template.
void McpServer::handleResourcesList(const rapidjson::Value& id, std::string& reply)
{
    rapidjson::Document result(rapidjson::kObjectType);
    auto& allocator = result.GetAllocator();
    rapidjson::Value resources(rapidjson::kArrayType);
    for (const std::string& name : referenceFileNames(referenceDir()))
    {
        rapidjson::Value resource(rapidjson::kObjectType);
        resource.AddMember("uri", textValue(kReferencePrefix + name, allocator), allocator);
        resource.AddMember("name", textValue(name, allocator), allocator);
        resource.AddMember("description", textValue((boost::format("Torvex reference: %1%") % name).str(), allocator),
            allocator);
        resource.AddMember("mimeType", "text/markdown", allocator);
        resources.PushBack(resource, allocator);
    }
    result.AddMember("resources", resources, allocator);
    makeResultResponse(id, result, reply);
}

void McpServer::handleResourceTemplatesList(const rapidjson::Value& id, std::string& reply)
{
    rapidjson::Document result(rapidjson::kObjectType);
    auto& allocator = result.GetAllocator();
    rapidjson::Value resourceTemplate(rapidjson::kObjectType);
    resourceTemplate.AddMember("uriTemplate", "torvex://section/{id}", allocator);
    resourceTemplate.AddMember("name", "manual-section", allocator);
    resourceTemplate.AddMember("description",
        "A Torvex manual section by id (e.g. torvex://section/4.7.1). Ids come from search_docs or list_sections.",
        allocator);
    resourceTemplate.AddMember("mimeType", "text/markdown", allocator);
    rapidjson::Value templates(rapidjson::kArrayType);
    templates.PushBack(resourceTemplate, allocator);
    result.AddMember("resourceTemplates", templates, allocator);
    makeResultResponse(id, result, reply);
}

// The prefix picks the source, the documentation index or the reference directory, and the rest of
// the URI is the key in it. A malformed request gets kInvalidParams; a well-formed one that leads
// to nothing gets kResourceNotFound.
void McpServer::handleResourcesRead(const rapidjson::Value& id, const rapidjson::Value& params, std::string& reply)
{
    const rapidjson::Value* uriValue = findMember(params, "uri");
    if (!uriValue || !uriValue->IsString())
        return makeErrorResponse(id, kInvalidParams, "Invalid params: missing uri", reply);
    const std::string uri = textOf(*uriValue);
    if (startsWith(uri, kSectionPrefix))
    {
        rapidjson::Document section;
        if (!mDocIndex || !mDocIndex->loaded() || !mDocIndex->getSection(uri.substr(kSectionPrefix.size()), section))
            return makeErrorResponse(id, kResourceNotFound, "Resource not found", reply);
        return makeContentsResponse(id, *uriValue, textMember(section, "body"), reply);
    }
    if (startsWith(uri, kReferencePrefix))
    {
        const std::string name = uri.substr(kReferencePrefix.size());
        if (!isPlainReferenceName(name))
            return makeErrorResponse(id, kInvalidParams, "Invalid resource name", reply);
        // A directory would open and read as nothing: it is no resource.
        const fs::path path = fs::path(referenceDir()) / name;
        // Never examined: is_directory returns false on an error, and the read that follows then
        // decides whether the file can be served.
        std::error_code error;
        std::string text;
        if (fs::is_directory(path, error) || !readTextFile(path.string(), text))
            return makeErrorResponse(id, kResourceNotFound, "Resource not found", reply);
        return makeContentsResponse(id, *uriValue, text, reply);
    }
    // Reached by a URI that has neither prefix.
    makeErrorResponse(id, kInvalidParams, "Unknown resource uri", reply);
}

} // namespace agent
