// The documentation corpus read into the index: the section records, the term index and the structured
// document.
#include "torvex/agent/DocIndex.h"

#include "image/JsonParse.h"
#include "torvex/agent/AgentJson.h"
#include "utils/PluginLibrary.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace agent {

namespace {

// Nesting limit for both index.json and structured.json.
constexpr unsigned kCorpusJsonDepth = 32;

// A JSON integer that fits the field; anything else keeps the default.
int32_t levelOf(const rapidjson::Value& element)
{
    // A level of 2.0 is no integer to RapidJSON and gives 1, as does a missing level or one beyond
    // 32 bits.
    const rapidjson::Value* level = findMember(element, "level");
    return level && level->IsInt() ? level->GetInt() : 1;
}

} // namespace

bool readTextFile(const std::string& path, std::string& out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        return false;
    // An empty file still counts as read: the old content of out is replaced by nothing and the
    // result is true.
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

std::vector<std::string> toStringVector(const rapidjson::Value& value)
{
    std::vector<std::string> texts;
    if (!value.IsArray())
        return texts;
    for (const auto& element : value.GetArray())
        if (element.IsString())
            texts.emplace_back(element.GetString(), element.GetStringLength());
    return texts;
}

std::string referenceDir()
{
    return PluginLibrary::ownBinaryDirectory() + "/tvx-agent-share/reference";
}

std::string corpusDir()
{
    const char* configured = std::getenv("TORVEX_DOCS_CORPUS_DIR");
    if (configured && *configured)
        return configured;
    return referenceDir() + "/_corpus";
}

DocIndex::DocIndex(std::string corpusDirectory) : mCorpusDirectory(std::move(corpusDirectory))
{
    // All the indexing happens during construction, including one file read for each section body.
    load();
}

// Each fatal fault sets mLoadError and returns with mLoaded still false. The order matters: the
// term index is built from the finished section list, and mLoaded is set last.
void DocIndex::load()
{
    std::string text;
    if (!readTextFile(mCorpusDirectory + "/index.json", text))
    {
        mLoadError = "corpus index.json not found";
        return;
    }
    rapidjson::Document index;
    std::string why;
    if (!parseStrictJson(index, text, kCorpusJsonDepth, &why))
    {
        mLoadError = "corpus index.json parse error: " + why;
        return;
    }
    if (!index.IsObject())
    {
        mLoadError = "corpus index.json is not an object";
        return;
    }
    const rapidjson::Value* version = findMember(index, "schema_version");
    // The version must be the integer 1; a missing one, a text or 1.0 is refused with the same
    // message.
    if (!version || !version->IsInt64() || version->GetInt64() != 1)
    {
        mLoadError = "corpus schema mismatch; regenerate with doc/regen.sh";
        return;
    }
    mSource = textMember(index, "source");
    mSourceHash = textMember(index, "source_hash");
    const rapidjson::Value* sections = findMember(index, "sections");
    if (!sections || !sections->IsArray())
    {
        mLoadError = "corpus index.json has no sections array";
        return;
    }
    for (const auto& element : sections->GetArray())
    {
        // A malformed element is dropped without failing the load, and so is a section with no id,
        // since its id is both its lookup key and its body's file name.
        if (!element.IsObject())
            continue;
        DocSection section;
        section.id = textMember(element, "id");
        if (section.id.empty())
            continue;
        section.title = textMember(element, "title");
        section.label = textMember(element, "label");
        section.level = levelOf(element);
        if (const rapidjson::Value* path = findMember(element, "path"))
            section.path = toStringVector(*path);
        if (const rapidjson::Value* xrefs = findMember(element, "xrefs"))
            section.xrefs = toStringVector(*xrefs);
        // Taken before the push, the size is the new record's position. A repeated id redirects
        // the lookup to the later record, but both stay in mSections and can turn up in searches
        // and listings.
        mIdIndex[section.id] = mSections.size();
        mSections.push_back(std::move(section));
    }
    buildTermIndex();
    mSectionCount = mSections.empty() ? 1 : int32_t(mSections.size());

    std::string structured;
    // The structured document is optional: neither a missing file nor a failed parse keeps the
    // index from counting as loaded.
    if (readTextFile(mCorpusDirectory + "/structured.json", structured))
        parseStrictJson(mStructured, structured, kCorpusJsonDepth);
    mLoaded = true;
}

void DocIndex::buildTermIndex()
{
    // The entries run parallel to mSections: score reads the counts of section i at position i, so
    // every section needs an entry, even one without a single token.
    mTermCounts.clear();
    mTermCounts.reserve(mSections.size());
    for (const DocSection& section : mSections)
    {
        // A term found twice in the title and four times in the body counts 2 * 3 + 4 = 10.
        std::map<std::string, uint32_t> counts;
        // Every occurrence in the title weighs three.
        for (const std::string& token : tokenize(section.title))
            counts[token] += 3;
        for (const std::string& token : tokenize(loadBody(section)))
            ++counts[token];
        // The map holds each token once, so a section raises a term's document frequency by one
        // however often the term occurs in it.
        for (const auto& entry : counts)
            ++mDocumentFrequency[entry.first];
        mTermCounts.push_back(std::move(counts));
    }
}

std::string DocIndex::loadBody(const DocSection& section) const
{
    // The id names a file inside "sections" only: one that could leave the directory, or that the file
    // system would cut at a NUL, has no body.
    if (section.id.find('/') != std::string::npos || section.id.find('\0') != std::string::npos)
        return {};
    // When the file cannot be opened the text stays empty, so the section is then indexed by its
    // title alone.
    std::string body;
    readTextFile(mCorpusDirectory + "/sections/" + section.id + ".md", body);
    return body;
}

} // namespace agent
