/*
 * Reads a page of docs/ and pulls one table out of Markdown text as rows of trimmed cells. The
 * scan splits table lines until one equals the wanted header, then collects the rows below it.
 * Header and body lines go through the same splitting, so column padding does not affect the
 * match.
 */
#include "doc/ManualTables.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace manual_test {

namespace {

std::string trimmedCell(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // A character other than blank exists here, so the backward search finds one too: " ab " gives
    // first 1, last 2 and length 2.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> rowCells(const std::string& line)
{
    std::vector<std::string> cells;
    // Trimming comes first so that the outer pipes of an indented row stand at the very ends,
    // where the next two steps look.
    std::string row = trimmedCell(line);
    if (!row.empty() && row.front() == '|')
        row.erase(0, 1);
    if (!row.empty() && row.back() == '|')
        row.pop_back();
    std::istringstream pieces(row);
    std::string piece;
    while (std::getline(pieces, piece, '|'))
        cells.push_back(trimmedCell(piece));
    return cells;
}

} // namespace

std::string manualPage(const std::string& name)
{
    std::ifstream file(std::string(TVX_SOURCE_DIR) + "/docs/" + name, std::ios::binary);
    // A file that cannot be opened gives an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::vector<std::string>> manualTableRows(const std::string& markdown,
    const std::vector<std::string>& header)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(markdown);
    std::string line;
    bool inTable = false;
    bool pastDelimiter = false;
    while (std::getline(lines, line))
    {
        const bool tableLine = trimmedCell(line).rfind('|', 0) == 0;
        if (!inTable)
        {
            inTable = tableLine && rowCells(line) == header;
            continue;
        }
        if (!tableLine)
            break;
        // The first line after the header is dropped as the delimiter row without a look at its
        // content.
        if (!pastDelimiter)
            pastDelimiter = true;
        else
            rows.push_back(rowCells(line));
    }
    // Empty both when no header matched and when the table has no body rows.
    return rows;
}

std::string withoutCodeMarks(std::string cell)
{
    std::string plain;
    for (const char c : cell)
        if (c != '`')
            plain.push_back(c);
    return plain;
}

} // namespace manual_test
