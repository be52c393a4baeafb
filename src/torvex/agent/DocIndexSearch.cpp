// The questions the documentation index answers: ranked search with snippets, section lookup and listing.
#include "torvex/agent/DocIndex.h"

#include "torvex/agent/AgentJson.h"

#include <algorithm>
#include <cmath>

namespace agent {

namespace {

// A snippet reaches from 80 bytes before the hit to 160 after its start; without a hit it is the
// first 240 bytes.
constexpr std::size_t kSnippetBefore = 80;
constexpr std::size_t kSnippetAfter = 160;
constexpr std::size_t kSnippetWhole = kSnippetBefore + kSnippetAfter;
// Its three bytes come on top of the window, so a snippet cut at both ends can reach 246 bytes.
const char* const kEllipsis = "\xE2\x80\xA6";

// Each byte is replaced by one byte, so positions in the lowered text also hold in the original;
// makeSnippet depends on this.
std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

bool isSnippetSpace(char c)
{
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Each run of white space becomes one blank; none is left at either end.
std::string flatten(const std::string& body)
{
    std::string flat;
    flat.reserve(body.size());
    bool pendingSpace = false;
    for (const char c : body)
    {
        if (isSnippetSpace(c))
        {
            // A blank is only noted here and written when more text follows, so trailing space is
            // never emitted; the test for empty drops leading space.
            pendingSpace = !flat.empty();
            continue;
        }
        if (pendingSpace)
            flat.push_back(' ');
        pendingSpace = false;
        flat.push_back(c);
    }
    return flat;
}

// The distinct tokens of the query, in the order they first appear.
std::vector<std::string> queryTerms(const std::string& query)
{
    std::vector<std::string> terms;
    // A term kept twice would add its weight to the score twice.
    for (std::string& token : DocIndex::tokenize(query))
        if (std::find(terms.begin(), terms.end(), token) == terms.end())
            terms.push_back(std::move(token));
    return terms;
}

} // namespace

// Any other byte ends a token, those of non-ASCII characters included: "SWD-v2 Reset" gives "swd",
// "v2" and "reset". Index and queries both go through here, which is what makes their terms
// comparable.
std::vector<std::string> DocIndex::tokenize(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string current;
    for (const char c : text)
    {
        if (c >= 'A' && c <= 'Z')
            current.push_back(char(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            current.push_back(c);
        else if (!current.empty())
        {
            tokens.push_back(current);
            current.clear();
        }
    }
    // A token that runs to the end of the text has no separator to close it.
    if (!current.empty())
        tokens.push_back(std::move(current));
    return tokens;
}

std::string DocIndex::makeSnippet(const std::string& body, const std::vector<std::string>& terms)
{
    const std::string flat = flatten(body);
    const std::string lowered = lowerAscii(flat);
    // The value npos is the largest possible, so the minimum ignores absent terms and keeps the
    // earliest hit. Matches inside words count here, though not in score: "set" hits "reset".
    std::size_t hit = std::string::npos;
    for (const std::string& term : terms)
        hit = std::min(hit, lowered.find(term));
    if (hit == std::string::npos)
        return flat.size() <= kSnippetWhole ? flat : flat.substr(0, kSnippetWhole) + kEllipsis;

    // Raising the anchor to at least 80 keeps the subtraction from wrapping below zero. In a long
    // body a hit at 20 gives the window 0 to 240, and one at 500 gives 420 to 660.
    const std::size_t anchor = std::max(hit, kSnippetBefore);
    const std::size_t start = anchor - kSnippetBefore;
    const std::size_t end = std::min(flat.size(), anchor + kSnippetAfter);
    std::size_t from = start;
    std::size_t to = end;
    // The flattened text has no two blanks in a row, so dropping one at each end is enough.
    if (from < to && flat[from] == ' ')
        ++from;
    if (from < to && flat[to - 1] == ' ')
        --to;
    std::string snippet;
    // The untrimmed bounds decide on the ellipsis, which marks text left out before or after the
    // window.
    if (start > 0)
        snippet += kEllipsis;
    snippet.append(flat, from, to - from);
    if (end < flat.size())
        snippet += kEllipsis;
    return snippet;
}

// Sums (ln(count) + 1) * ln(sections / (df + 1) + 1) over the terms, so rare terms weigh more and
// repeats add ever less. With 10 sections, a term counted once here and present in 4 sections adds
// 1 * ln(10 / 5 + 1), about 1.10. Counts start at 1, so each term present adds a positive amount.
double DocIndex::score(std::size_t position, const std::vector<std::string>& terms) const
{
    const std::map<std::string, uint32_t>& counts = mTermCounts[position];
    double total = 0.0;
    for (const std::string& term : terms)
    {
        const auto count = counts.find(term);
        if (count == counts.end())
            continue;
        const auto frequency = mDocumentFrequency.find(term);
        const double df = frequency == mDocumentFrequency.end() ? 0.0 : double(frequency->second);
        total += (std::log(double(count->second)) + 1.0) * std::log(double(mSectionCount) / (df + 1.0) + 1.0);
    }
    return total;
}

rapidjson::Document DocIndex::search(const std::string& query, int64_t topK) const
{
    const std::vector<std::string> terms = queryTerms(query);
    std::vector<std::pair<double, std::size_t>> hits;
    for (std::size_t position = 0; position < mSections.size(); ++position)
    {
        // A score of zero means that no term occurs in the section, so a query without ASCII
        // letters or digits finds nothing.
        const double value = score(position, terms);
        if (value > 0.0)
            hits.emplace_back(value, position);
    }
    // Equal scores keep index order.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::size_t wanted = topK > 0 ? std::size_t(topK) : 1;
    // Cutting the list first spares the loop below from reading the bodies of sections that are
    // not returned.
    if (hits.size() > wanted)
        hits.resize(wanted);

    rapidjson::Document results(rapidjson::kArrayType);
    auto& allocator = results.GetAllocator();
    for (const auto& [value, position] : hits)
    {
        const DocSection& section = mSections[position];
        rapidjson::Value result(rapidjson::kObjectType);
        result.AddMember("id", textValue(section.id, allocator), allocator);
        result.AddMember("title", textValue(section.title, allocator), allocator);
        result.AddMember("path", textArray(section.path, allocator), allocator);
        // Rounding to two decimals happens after sorting, so hits that show the same score may
        // still differ in rank; 1.0986 is shown as 1.1.
        result.AddMember("score", std::floor(100.0 * value + 0.5) / 100.0, allocator);
        result.AddMember("snippet", textValue(makeSnippet(loadBody(section), terms), allocator), allocator);
        results.PushBack(result, allocator);
    }
    return results;
}

const DocSection* DocIndex::findSection(const std::string& query) const
{
    // The exact lookup respects case and wins over an earlier section that merely contains the
    // query.
    const auto exact = mIdIndex.find(query);
    if (exact != mIdIndex.end())
        return &mSections[exact->second];
    // An empty query is contained in every id, so it yields the first section, or null when there
    // are none. The pointer returned leads into mSections and lives as long as the index.
    const std::string lowered = lowerAscii(query);
    for (const DocSection& section : mSections)
        if (lowerAscii(section.id).find(lowered) != std::string::npos ||
            lowerAscii(section.title).find(lowered) != std::string::npos)
            return &section;
    return nullptr;
}

bool DocIndex::getSection(const std::string& query, rapidjson::Document& out) const
{
    const DocSection* section = findSection(query);
    if (!section)
        return false;
    // The result is built apart and swapped in whole, together with the allocator that owns its
    // strings.
    rapidjson::Document full(rapidjson::kObjectType);
    auto& allocator = full.GetAllocator();
    full.AddMember("id", textValue(section->id, allocator), allocator);
    full.AddMember("title", textValue(section->title, allocator), allocator);
    full.AddMember("path", textArray(section->path, allocator), allocator);
    full.AddMember("label", textValue(section->label, allocator), allocator);
    full.AddMember("level", section->level, allocator);
    full.AddMember("xrefs", textArray(section->xrefs, allocator), allocator);
    full.AddMember("body", textValue(loadBody(*section), allocator), allocator);
    out.Swap(full);
    return true;
}

rapidjson::Value DocIndex::sectionSummary(const DocSection& section, rapidjson::Document::AllocatorType& allocator)
{
    // The allocator must belong to the document that will hold the summary, as the strings live in
    // its memory.
    rapidjson::Value summary(rapidjson::kObjectType);
    summary.AddMember("id", textValue(section.id, allocator), allocator);
    summary.AddMember("title", textValue(section.title, allocator), allocator);
    summary.AddMember("path", textArray(section.path, allocator), allocator);
    summary.AddMember("level", section.level, allocator);
    return summary;
}

rapidjson::Document DocIndex::listSections(const std::string& prefix) const
{
    rapidjson::Document list(rapidjson::kArrayType);
    // The comparison looks at no more than the prefix's length: an id shorter than the prefix does
    // not match, and an empty prefix lists every section.
    for (const DocSection& section : mSections)
        if (section.id.compare(0, prefix.size(), prefix) == 0)
            list.PushBack(sectionSummary(section, list.GetAllocator()), list.GetAllocator());
    return list;
}

} // namespace agent
