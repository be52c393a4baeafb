// Standard output carries only what a program means to write there. Every file under src/ that writes to
// it directly (std::cout, printf, puts, fwrite(..., stdout) and their kin) is listed, with its reason, in
// standard-output-writers.txt beside this file; any other file fails here, and so does a listed file that
// no longer writes. See that file for how to add an entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Blanking and scanning both use this to tell a whole word from part of a longer one: "cout"
// inside "mycout" has an identifier character before it and so is no match.
bool isIdentifierChar(char c)
{
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // holding a non-ASCII byte can have.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The text with comments and the contents of string and character literals blanked out, line ends kept,
// so that a text or a comment that names std::cout is no write and line numbers stay.
std::string codeOnly(const std::string& text)
{
    // The result starts as a copy and is overwritten in place, so its offsets and lines equal
    // those of the input. The scan itself reads the untouched `text`, so blanking cannot disturb
    // it.
    std::string out = text;
    // Blanks the half-open range [from, to), cut at the end of the text because a caller may pass
    // an end one past it.
    const auto blank = [&out](size_t from, size_t to) {
        for (size_t i = from; i < to && i < out.size(); ++i)
            if (out[i] != '\n')
                out[i] = ' ';
    };
    size_t i = 0;
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/')
        {
            const size_t end = text.find('\n', i);
            blank(i, end == std::string::npos ? text.size() : end);
            i = end == std::string::npos ? text.size() : end;
        }
        else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*')
        {
            const size_t end = text.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? text.size() : end + 2;
            blank(i, stop);
            i = stop;
        }
        else if (c == '"' && i > 0 && text[i - 1] == 'R' && (i < 2 || !isIdentifierChar(text[i - 2]) ||
                                                              std::string("8uUL").find(text[i - 2]) != std::string::npos))
        {
            // A raw string ends only at ')', its delimiter and a quote. For R"x(a"b)x" the
            // delimiter is x and `close` is )x", so the quote after a ends nothing. If either end
            // is missing, the rest of the text counts as the literal.
            const size_t open = text.find('(', i);
            const std::string close = ")" + text.substr(i + 1, open == std::string::npos ? 0 : open - i - 1) + "\"";
            const size_t end = open == std::string::npos ? std::string::npos : text.find(close, open);
            const size_t stop = end == std::string::npos ? text.size() : end + close.size();
            blank(i + 1, stop - 1);
            i = stop;
        }
        else if (c == '"' || (c == '\'' && !(i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1])))))
        {
            // A single quote right after a digit, as in 1'000, separates digits and does not get
            // here. An unclosed literal ends at the line end, so a stray quote hides no later
            // line.
            size_t j = i + 1;
            // A backslash takes the next character with it, so \" does not end the literal. This
            // step may carry `j` one past the end of the text, which blank() and the outer loop
            // both tolerate.
            while (j < text.size() && text[j] != c && text[j] != '\n')
                j += text[j] == '\\' ? 2 : 1;
            blank(i + 1, j);
            i = j + 1;
        }
        else
            ++i;
    }
    return out;
}

// The argument text of the call whose opening parenthesis is at `open` (up to its balanced close).
std::string callArguments(const std::string& code, size_t open)
{
    // The parenthesis at `open` raises the depth to 1, so nested calls stay inside: f(a, g(b))
    // gives "a, g(b)". Without a balanced close, everything after `open` is returned.
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i)
    {
        if (code[i] == '(')
            ++depth;
        else if (code[i] == ')' && --depth == 0)
            return code.substr(open + 1, i - open - 1);
    }
    return code.substr(open + 1);
}

bool namesStandardOutput(const std::string& arguments)
{
    // Looks for stdout as a whole word anywhere in the arguments, since fwrite takes its stream
    // last and fprintf first. A longer name such as my_stdout is passed over and the search goes
    // on.
    for (size_t at = arguments.find("stdout"); at != std::string::npos; at = arguments.find("stdout", at + 1))
    {
        const size_t end = at + 6;
        if ((at == 0 || !isIdentifierChar(arguments[at - 1])) && (end == arguments.size() || !isIdentifierChar(arguments[end])))
            return true;
    }
    const size_t first = arguments.find_first_not_of(" \t\n");
    const size_t comma = arguments.find(',');
    // The descriptor is the first of several arguments, so without a comma there is none to look
    // at.
    if (first == std::string::npos || comma == std::string::npos)
        return false;
    // Trims the first argument: " 1 , data" has its first character at 1 and its comma at 3, which
    // leaves "1".
    const std::string descriptor = arguments.substr(first, arguments.find_last_not_of(" \t\n", comma - 1) + 1 - first);
    return descriptor == "STDOUT_FILENO" || descriptor == "1";
}

// The lines (from 1) of direct writes to standard output in a C or C++ source text.
std::vector<int> standardOutputWrites(const std::string& text)
{
    // Streams and functions that write to standard output by themselves.
    static const std::set<std::string> kStreams = {"cout", "wcout"};
    static const std::set<std::string> kWriters = {"printf", "vprintf", "wprintf", "vwprintf", "puts", "putchar", "putwchar"};
    // Functions that write to the stream or descriptor they are given: a write when that is standard output.
    static const std::set<std::string> kGiven = {"fwrite", "fputs",  "fputc",  "putc", "fprintf", "vfprintf",
                                                 "fwprintf", "fputws", "fputwc", "putwc", "write"};
    const std::string code = codeOnly(text);
    std::vector<int> lines;
    int line = 1;
    size_t i = 0;
    while (i < code.size())
    {
        // Names never span a line end, so each one is counted here. A call is reported at the line
        // of its name, even when stdout stands on a later line.
        if (code[i] == '\n')
            ++line;
        if (!isIdentifierChar(code[i]) || std::isdigit(static_cast<unsigned char>(code[i])))
        {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < code.size() && isIdentifierChar(code[end]))
            ++end;
        const std::string name = code.substr(i, end - i);
        const size_t open = code.find_first_not_of(" \t\n", end);
        const bool called = open != std::string::npos && code[open] == '(';
        // A stream counts wherever it is named, so `using std::cout;` is a write too. A function
        // counts only with a parenthesis after its name, blanks and line ends between them
        // allowed.
        const bool writes = kStreams.count(name) || (called && kWriters.count(name)) ||
                            (called && kGiven.count(name) && namesStandardOutput(callArguments(code, open)));
        // Lines come in rising order, so comparing with the last one is enough to list a line with
        // several writes once.
        if (writes && (lines.empty() || lines.back() != line))
            lines.push_back(line);
        // Goes on right after the name and not after the call, so writes nested in its arguments
        // are found as well.
        i = end;
    }
    return lines;
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened gives an empty text, which for a source means no writes and for
    // the list means no entries.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The listed files (paths below src/), each with its reason.
std::map<std::string, std::string> allowedWriters()
{
    std::map<std::string, std::string> allowed;
    std::istringstream list(readFile(fs::path(TVX_SOURCE_DIR) / "tests" / "foundation" / "standard-output-writers.txt"));
    for (std::string line; std::getline(list, line);)
    {
        if (line.empty() || line[0] == '#')
            continue;
        // "a/b.cpp  prints the report" gives the path a/b.cpp and the reason "prints the report".
        // A path alone gets an empty reason, which the test of the source tree rejects. A path
        // listed twice keeps its last reason.
        const size_t end = line.find_first_of(" \t");
        const std::string path = line.substr(0, end);
        const size_t reason = line.find_first_not_of(" \t", end == std::string::npos ? line.size() : end);
        allowed[path] = reason == std::string::npos ? "" : line.substr(reason);
    }
    return allowed;
}

// One row of the scan's table: a source text, the lines expected for it, and a name shown when the
// row fails.
struct ScanCase
{
    const char* what;
    const char* text;
    std::vector<int> lines;
};

} // namespace

TEST(StandardOutputWriters, TheScanFindsWritesAndSkipsTextsAndComments)
{
    // Several rows guard codeOnly(): the quote in '"' must not open a string, the one in 1'000
    // must not open a character literal, and an escaped quote must not end its text early and hide
    // the write behind it.
    const std::vector<ScanCase> cases = {
        {"stream", "int a;\nstd::cout << 1;\n", {2}},
        {"using declaration", "using std::cout;\ncout << 1;\n", {1, 2}},
        {"C calls", "std::printf(\"%d\", 1);\nputs(\"x\");\nputchar('x');\nvprintf(f, l);\n", {1, 2, 3, 4}},
        {"stream argument on another line", "std::fwrite(data, 1, size,\n            stdout);\n", {1}},
        {"descriptor", "write(STDOUT_FILENO, data, 1);\n::write(1, data, 1);\nwrite(fd, data, 1);\n", {1, 2}},
        {"other streams", "fprintf(stderr, \"x\");\nfwrite(d, 1, n, file);\nstd::cerr << 1;\nsnprintf(b, 2, \"x\");\n",
         {}},
        {"texts and comments", "// std::cout << 1;\n/* printf(\"x\");\n puts(\"y\"); */\nauto t = \"std::cout\";\n"
                               "auto r = R\"x(printf(\"a\"))x\";\nchar c = '\"'; int n = 1'000;\n",
         {}},
        {"after a text", "auto t = \"a\\\"b\"; std::cout << t;\n", {1}},
        {"names that contain the words", "mycout = 1;\nfputs_unlocked(x);\nmy_puts(x);\n", {}},
    };
    for (const ScanCase& scan : cases)
        EXPECT_EQ(standardOutputWrites(scan.text), scan.lines) << scan.what;
}

// Checks the list both ways: a writer must be listed, and a listed path must still be a writer.
TEST(StandardOutputWriters, OnlyListedFilesUnderSrcWriteToStandardOutput)
{
    const fs::path source = fs::path(TVX_SOURCE_DIR) / "src";
    const std::map<std::string, std::string> allowed = allowedWriters();
    // A list that could not be read looks empty. Stopping here gives one clear failure instead of
    // one for every writer in the tree.
    ASSERT_FALSE(allowed.empty());
    std::set<std::string> writers;
    for (const auto& entry : fs::recursive_directory_iterator(source))
    {
        static const std::set<std::string> kSources = {".c", ".cc", ".cpp", ".h", ".hpp"};
        if (!entry.is_regular_file() || kSources.count(entry.path().extension().string()) == 0)
            continue;
        const std::vector<int> lines = standardOutputWrites(readFile(entry.path()));
        if (lines.empty())
            continue;
        // The generic form has forward slashes on every platform, so it can match the paths in the
        // list.
        const std::string path = entry.path().lexically_relative(source).generic_string();
        // Listed or not, the file is recorded, because the loop over the list below needs to find
        // it.
        writers.insert(path);
        if (allowed.count(path) == 0)
        {
            std::string where;
            for (const int line : lines)
                where += " " + std::to_string(line);
            ADD_FAILURE() << "src/" << path << " writes to standard output (lines" << where
                          << "): log through the facade (image/Logging.h) or write to standard error; a program's "
                             "own lines go to reportStream() (utils/ReservedStdout.h).";
        }
    }
    for (const auto& [path, reason] : allowed)
    {
        EXPECT_FALSE(reason.empty()) << path << " is listed without a reason";
        // A listed file that was deleted or renamed fails here too, as the walk never adds its
        // path to `writers`.
        EXPECT_TRUE(writers.count(path)) << "src/" << path
                                         << " no longer writes to standard output: remove it from the list";
    }
}
