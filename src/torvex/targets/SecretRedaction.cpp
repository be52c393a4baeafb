#include "torvex/targets/SecretRedaction.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

const char* const kSecretSettings[] = {"\"enckeys\"", "\"sigkey\"", "'enckeys'", "'sigkey'"};
const std::string kRedacted = "<redacted>";
// Shorter pieces of a value (a "0x", a digit) say nothing about a key and occur in every error text.
constexpr size_t kMinSecretPiece = 4;

bool setsSecret(const std::string& line)
{
    if (line.find("addGlobalData(") == std::string::npos)
        return false;
    return std::any_of(std::begin(kSecretSettings), std::end(kSecretSettings),
                       [&line](const char* name) { return line.find(name) != std::string::npos; });
}

enum class LineKind
{
    Plain,
    Secret,      // sets a secret setting; its value starts after the comma that follows the name
    Continuation // more of the value of the secret set on an earlier line
};

// Calls `onLine(number, line, kind, valueStart)` for every line, numbered from 1. `valueStart` is where
// the secret value begins on a Secret line (npos when the line has no comma after the call), else 0.
template <typename OnLine> void scanSecrets(const std::string& script, OnLine onLine)
{
    std::istringstream lines(script);
    std::string line;
    bool insideSecret = false;
    for (int number = 1; std::getline(lines, line); ++number)
    {
        const bool closes = !line.empty() && line.back() == ')';
        if (insideSecret)
        {
            insideSecret = !closes;
            onLine(number, line, LineKind::Continuation, size_t{0});
        }
        else if (setsSecret(line))
        {
            const size_t comma = line.find(',', line.find("addGlobalData("));
            insideSecret = !closes;
            onLine(number, line, LineKind::Secret, comma == std::string::npos ? comma : comma + 1);
        }
        else
            onLine(number, line, LineKind::Plain, size_t{0});
    }
}

void replaceAll(std::string& text, const std::string& piece, const std::string& replacement)
{
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + replacement.size()))
        text.replace(at, piece.size(), replacement);
}

// Quotes, brackets and separators end a piece: a Lua error quotes tokens, never half of one.
std::vector<std::string> piecesOf(const std::string& value)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : value + ' ')
    {
        if (std::string_view(" \t\r\n\"'(),{}[];=").find(c) == std::string_view::npos)
        {
            piece += c;
            continue;
        }
        if (piece.size() >= kMinSecretPiece)
            pieces.push_back(piece);
        piece.clear();
    }
    return pieces;
}

} // namespace

std::string redactSecrets(const std::string& script)
{
    std::string out;
    scanSecrets(script, [&out](int, const std::string& line, LineKind kind, size_t valueStart) {
        if (kind == LineKind::Continuation)
            return;
        if (kind == LineKind::Secret && valueStart != std::string::npos)
            out += line.substr(0, valueStart) + " " + kRedacted + ")\n";
        else
            out += line + "\n";
    });
    return out;
}

std::string redactSecretsInError(const std::string& error, const std::string& script, const std::string& chunk)
{
    const std::string position = chunk + ":";
    std::set<int> secretLines;
    std::vector<std::string> pieces;
    scanSecrets(script, [&](int number, const std::string& line, LineKind kind, size_t valueStart) {
        if (kind == LineKind::Plain)
            return;
        secretLines.insert(number);
        for (auto& piece : piecesOf(line.substr(std::min(valueStart, line.size()))))
            pieces.push_back(std::move(piece));
    });
    if (secretLines.empty())
        return error;

    std::string redacted = error;
    for (size_t at = redacted.find(position); at != std::string::npos; at = redacted.find(position, at + 1))
    {
        const size_t digits = at + position.size();
        size_t end = digits;
        while (end < redacted.size() && redacted[end] >= '0' && redacted[end] <= '9')
            ++end;
        if (end == digits || end >= redacted.size() || redacted[end] != ':')
            continue;
        if (secretLines.count(std::stoi(redacted.substr(digits, std::min<size_t>(end - digits, 9)))) != 0)
        {
            redacted = redacted.substr(0, end + 1) + " " + kRedacted;
            break;
        }
    }
    // Longest first, so that a piece inside a longer one does not leave the rest of it behind.
    std::sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& piece : pieces)
        replaceAll(redacted, piece, kRedacted);
    return redacted;
}
