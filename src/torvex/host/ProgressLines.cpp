/*
 * Feedback records and final failures become single lines that a reader can split at the marks.
 * Text from outside passes through sanitizeProgressText before the marks are put around it, so a
 * mark inside a message cannot end a field early.
 */
#include "torvex/host/ProgressLines.h"

#include <locale>
#include <sstream>

namespace host {

namespace {

// `from` must not be empty: an empty match would leave `i` where it is and the loop would not end.
void replaceAll(std::string& text, const std::string& from, char to)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        if (text.compare(i, from.size(), from) == 0)
        {
            result += to;
            i += from.size();
        }
        else
            result += text[i++];
    }
    text.swap(result);
}

std::string errorStatus(const std::string& message)
{
    return std::string(kErrorWord) + ":" + message;
}

} // namespace

std::string sanitizeProgressText(const std::string& text)
{
    std::string result = text;
    // The pair goes first so that it yields one blank: "a\r\nb" becomes "a b", where the loop
    // below alone would leave two.
    replaceAll(result, "\r\n", ' ');
    for (char& c : result)
        if (c == '\n' || c == '\r' || c == kStatusMark || c == kProgressMark)
            c = ' ';
    const char* const whiteSpace = " \t\n\v\f\r";
    const auto first = result.find_first_not_of(whiteSpace);
    if (first == std::string::npos)
        return {};
    const auto last = result.find_last_not_of(whiteSpace);
    return result.substr(first, last - first + 1);
}

std::string formatProgressLine(const FeedbackElement& element)
{
    std::ostringstream line;
    // The classic locale keeps a global locale from changing the number's decimal point or
    // grouping its digits.
    line.imbue(std::locale::classic());
    line << kStatusMark << sanitizeProgressText(element.error.empty() ? element.text : errorStatus(element.error))
         << kStatusMark << ' ' << kProgressMark << element.progress << kProgressMark << '\n';
    return line.str();
}

std::string formatFinalFailureLine(const std::string& message)
{
    return kStatusMark + errorStatus(sanitizeProgressText(message)) + kStatusMark + "\n";
}

} // namespace host
