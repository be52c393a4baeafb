#pragma once

#include <boost/function.hpp>
#include <string>

// The log channel of one network layer or packet adapter. A message reaches the sink only when a sink is
// set and the message's level is not above the level the owner gave; level 1 carries the flow of
// operations, level 2 unit texts and byte dumps, level 3 traces.
class LinkLog
{
public:
    // `tagFormat` is a boost::format template with the message's level as %1% and the message as %2%
    // (for example "[NONET%1%]:%2%"); an empty template delivers messages unchanged.
    explicit LinkLog(std::string tagFormat = std::string());

    void setLogHandler(boost::function<void(std::string)> handler, int level);
    void releaseLogHandler();

    // Whether a message of `level` would be delivered; lets callers skip building costly texts.
    bool admits(int level) const;
    void log(const std::string& message, int level) const;
    // The same for a fixed text, made into a string only when it is delivered.
    void log(const char* message, int level) const;

    int level() const { return mLogLevel; }

private:
    std::string mTagFormat;
    boost::function<void(std::string)> mLogHandler;
    int mLogLevel = 0;
};
