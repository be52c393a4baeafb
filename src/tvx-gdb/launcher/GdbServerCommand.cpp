/*
 * Turns the command text of a GDB server into a program, a remainder and an argument vector.
 * parseServerCommand cuts the program off the front, replaces a bare shipped name by its path in
 * the tools directory, and puts the text together again for splitCommandLine, which hands each raw
 * word to wordOf to lose its quoting.
 */
#include "tvx-gdb/launcher/GdbServerCommand.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

namespace gdb_launcher
{

namespace
{

std::string wordOf(const std::string& raw)
{
    std::string word = raw;
    // A last quote behind a backslash is text, not an end: "a\" keeps both its quotes.
    const bool quotedWhole = word.size() >= 2 && word.front() == '"' && word.back() == '"' &&
                             !(word.size() >= 3 && word[word.size() - 2] == '\\');
    if (quotedWhole)
        word = word.substr(1, word.size() - 2);
    // After the outer quotes are gone, so that "\"x\"" becomes "x" with its inner quotes.
    boost::replace_all(word, "\\\"", "\"");
    return word;
}

} // namespace

std::vector<std::string> splitCommandLine(const std::string& line)
{
    std::vector<std::string> words;
    std::string raw;
    bool quoted = false;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (c == ' ' && !quoted)
        {
            if (inWord)
                words.push_back(wordOf(raw));
            raw.clear();
            inWord = false;
            continue;
        }
        // Set by a quote too, so that "" yields an empty argument.
        inWord = true;
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"')
        {
            // Kept escaped, so that wordOf can tell it from a quoting mark.
            raw += "\\\"";
            ++i;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        raw += c;
    }
    if (inWord)
        words.push_back(wordOf(raw));
    return words;
}

bool parseServerCommand(const std::string& command, const boost::filesystem::path& toolsDirectory,
                        ServerCommand& parsed)
{
    parsed = ServerCommand();
    const std::string text = boost::algorithm::trim_left_copy(command);
    const std::size_t closing = text.empty() || text.front() != '"' ? std::string::npos : text.find('"', 1);
    if (closing != std::string::npos)
    {
        parsed.program = text.substr(1, closing - 1);
        parsed.rest = text.substr(closing + 1);
    }
    else
    {
        const std::size_t blank = text.find(' ');
        parsed.program = text.substr(0, blank);
        parsed.rest = blank == std::string::npos ? std::string() : text.substr(blank);
    }
    if (parsed.program.empty())
        return false;

    const boost::filesystem::path program(parsed.program);
    parsed.shipped = boost::algorithm::iequals(program.stem().string(), kShippedServerName);
    // A name with a directory part is left as the user wrote it.
    if (parsed.shipped && !program.has_parent_path())
    {
        boost::system::error_code ignored;
        const boost::filesystem::path beside = toolsDirectory / program;
        if (boost::filesystem::exists(beside, ignored))
            parsed.program = beside.string();
    }
    // Quoted again so that blanks in the path do not split it: /my tools/srv with the rest " -p 1"
    // gives three words.
    parsed.words = splitCommandLine((boost::format("\"%1%\"%2%") % parsed.program % parsed.rest).str());
    return true;
}

} // namespace gdb_launcher
