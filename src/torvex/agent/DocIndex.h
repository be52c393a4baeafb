#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// One section of the documentation corpus; its body stays on disk.
struct DocSection
{
    std::string id;
    std::string title;
    std::vector<std::string> path;
    std::string label;
    int32_t level = 1;
    std::vector<std::string> xrefs;
};

// The documentation corpus (index.json, one Markdown body per section under "sections", structured.json),
// read once at construction: the section records, a term index over titles and bodies, and the structured
// document. Read-only afterwards, so it needs no lock. Bodies are read from disk again at each use.
class DocIndex
{
public:
    // Never throws for a fault of the corpus: it ends in loaded() false and loadError().
    explicit DocIndex(std::string corpusDirectory);

    bool loaded() const { return mLoaded; }
    const std::string& loadError() const { return mLoadError; }
    const std::string& source() const { return mSource; }
    const std::string& sourceHash() const { return mSourceHash; }
    const std::vector<DocSection>& sections() const { return mSections; }
    // "structured.json" as parsed; null when it is missing or does not parse.
    const rapidjson::Value& structured() const { return mStructured; }

    // The hits of a ranked search, best first: [{"id", "title", "path", "score", "snippet"}, ...], at most
    // `topK` of them (one when `topK` is not positive).
    rapidjson::Document search(const std::string& query, int64_t topK) const;
    // The section findSection chooses, with its body: {"id", "title", "path", "label", "level", "xrefs",
    // "body"}. False, and `out` unchanged, when there is none.
    bool getSection(const std::string& query, rapidjson::Document& out) const;
    // [{"id", "title", "path", "level"}, ...] of every section whose id begins with `prefix`, in index order.
    rapidjson::Document listSections(const std::string& prefix) const;
    // The section of exactly that id (the last of several), else the first whose id or title holds the
    // query in any case.
    const DocSection* findSection(const std::string& query) const;
    static rapidjson::Value sectionSummary(const DocSection& section, rapidjson::Document::AllocatorType& allocator);
    // The body file of the section, or the empty text.
    std::string loadBody(const DocSection& section) const;

    // Lower-cased runs of ASCII letters and digits.
    static std::vector<std::string> tokenize(const std::string& text);
    // Up to 240 bytes of the body around the first place that holds one of the terms, white space folded.
    static std::string makeSnippet(const std::string& body, const std::vector<std::string>& terms);

private:
    void load();
    void buildTermIndex();
    double score(std::size_t position, const std::vector<std::string>& terms) const;

    std::string mCorpusDirectory;
    bool mLoaded = false;
    std::string mLoadError;
    std::string mSource;
    std::string mSourceHash;
    std::vector<DocSection> mSections;
    std::map<std::string, std::size_t> mIdIndex;
    std::vector<std::map<std::string, uint32_t>> mTermCounts;
    std::map<std::string, uint32_t> mDocumentFrequency;
    int32_t mSectionCount = 1;
    rapidjson::Document mStructured;
};

// Copies the whole file into `out`; false (and `out` unchanged) when it cannot be opened.
bool readTextFile(const std::string& path, std::string& out);
// The text elements of an array, in order; anything else gives an empty list.
std::vector<std::string> toStringVector(const rapidjson::Value& value);
// tvx-agent-share/reference beside the running executable.
std::string referenceDir();
// TORVEX_DOCS_CORPUS_DIR when set and not empty, else referenceDir()/_corpus.
std::string corpusDir();

} // namespace agent
