#pragma once

#include "torvex/capi/RunStatus.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace capi
{

// Gathers a stream's bytes into lines (without their line feeds). A line longer than kLineLimit keeps its
// first part; the rest is dropped up to its line feed, so the memory held stays bounded.
class LineAssembler
{
public:
    static constexpr std::size_t kLineLimit = 65536;

    template <typename OnLine> void feed(const char* data, std::size_t size, OnLine onLine)
    {
        for (std::size_t at = 0; at < size;)
        {
            const void* found = std::memchr(data + at, '\n', size - at);
            const std::size_t end = found ? std::size_t(static_cast<const char*>(found) - data) : size;
            mLine.append(data + at, std::min(end - at, kLineLimit - std::min(mLine.size(), kLineLimit)));
            if (!found)
                return;
            onLine(mLine);
            mLine.clear();
            at = end + 1;
        }
    }

    // Takes the bytes after the last line feed.
    std::string takeRest() { return std::exchange(mLine, std::string()); }

private:
    std::string mLine;
};

// Reads tvx-cli's standard output during a load with --print-progress: lines "$status$ @progress@". A status
// token moves the run from idle to running, one beginning with "Done" ends it done, one beginning with
// "Error" ends it failed; a progress token that is a number sets the progress. Lines are handled once their
// line feed has come. Once a token has ended the run, the rest of that read is still handled and later reads
// are not.
class ProgressLineReader
{
public:
    // One read's bytes.
    void feed(const char* data, std::size_t size, RunStatus& status);
    // The output has closed: an unfinished last line counts as a plain line when it holds no token.
    void finish();

    // Whether a status token ended the run.
    bool ended() const { return mEnded; }
    // The last line that held no token and was not blank (empty when none).
    const std::string& lastPlainLine() const { return mLastPlainLine; }

    // The text between the first `delimiter` and the next one; false when either is missing.
    static bool getToken(const std::string& text, char delimiter, std::string& token);

private:
    void handleLine(const std::string& line, RunStatus& status);

    LineAssembler mLines;
    bool mEnded = false;
    std::string mLastPlainLine;
};

// Keeps the last line of a stream that is not blank, such as the child's standard error.
class LastLine
{
public:
    void feed(const char* data, std::size_t size);
    void finish();
    const std::string& text() const { return mLast; }

private:
    LineAssembler mLines;
    std::string mLast;
};

// True when the line holds more than white space.
bool hasVisibleText(const std::string& line);

} // namespace capi
