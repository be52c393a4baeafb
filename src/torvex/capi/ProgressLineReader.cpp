/*
 * Turns the raw bytes of a child's two output streams into status changes and a last readable
 * line. Bytes pass through a LineAssembler, which may join a line from several reads, and each
 * complete line goes to handleLine() or, for LastLine, straight into the kept text. finish()
 * belongs after the last feed(), since it takes what is left without a line feed. The caller
 * passes the RunStatus in, and no lock is taken here.
 */
#include "torvex/capi/ProgressLineReader.h"

#include "torvex/host/ProgressLines.h"

#include <boost/lexical_cast.hpp>

namespace capi
{

bool hasVisibleText(const std::string& line)
{
    return line.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}

bool ProgressLineReader::getToken(const std::string& text, char delimiter, std::string& token)
{
    const std::size_t first = text.find(delimiter);
    if (first == std::string::npos)
        return false;
    const std::size_t second = text.find(delimiter, first + 1);
    if (second == std::string::npos)
        return false;
    // With '$', "$Done$ @1.0@" has its marks at 0 and 5, so substr(1, 4) gives "Done"; two
    // adjacent marks give an empty token and still true.
    token = text.substr(first + 1, second - first - 1);
    return true;
}

void ProgressLineReader::feed(const char* data, std::size_t size, RunStatus& status)
{
    if (mEnded)
        return;
    // Every line of these bytes is handled, even after one that ended the run: an error after "Done" in the
    // same read still fails it.
    mLines.feed(data, size, [&](const std::string& line) { handleLine(line, status); });
}

void ProgressLineReader::finish()
{
    const std::string rest = mLines.takeRest();
    std::string token;
    // An unfinished line that does hold a token is dropped: it changes neither the status nor the
    // plain line.
    if (!getToken(rest, host::kStatusMark, token) && !getToken(rest, host::kProgressMark, token) &&
        hasVisibleText(rest))
        mLastPlainLine = rest;
}

void ProgressLineReader::handleLine(const std::string& line, RunStatus& status)
{
    std::string statusToken;
    std::string progressToken;
    const bool hasStatus = getToken(line, host::kStatusMark, statusToken);
    const bool hasProgress = getToken(line, host::kProgressMark, progressToken);
    if (!hasStatus && !hasProgress)
    {
        if (hasVisibleText(line))
            mLastPlainLine = line;
        return;
    }
    if (hasStatus)
    {
        if (statusToken.rfind(host::kErrorWord, 0) == 0)
        {
            const std::size_t colon = statusToken.find(':');
            // Everything after the first colon is kept as it stands, a leading blank included:
            // "Error: no port" gives " no port".
            status.fail(colon == std::string::npos ? std::string("Unknown.") : statusToken.substr(colon + 1));
            mEnded = true;
        }
        else
        {
            status.text = statusToken;
            // From idle, a token that is no error only moves the state to running, even one
            // beginning with "Done"; ending the run as done takes a token that finds it already
            // running.
            if (status.state == kIdle)
                status.state = kRunning;
            else if (status.state == kRunning && statusToken.rfind("Done", 0) == 0)
            {
                status.state = kDone;
                mEnded = true;
            }
        }
    }
    double progress = 0.0;
    // The whole token must convert: "0.5" sets the progress, while "50%" leaves the previous
    // value.
    if (hasProgress && boost::conversion::try_lexical_convert(progressToken, progress))
        status.progress = progress;
}

void LastLine::feed(const char* data, std::size_t size)
{
    mLines.feed(data, size,
                [this](const std::string& line)
                {
                    if (hasVisibleText(line))
                        mLast = line;
                });
}

void LastLine::finish()
{
    const std::string rest = mLines.takeRest();
    if (hasVisibleText(rest))
        mLast = rest;
}

} // namespace capi
