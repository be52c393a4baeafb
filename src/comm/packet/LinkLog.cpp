/*
 * Filters messages by level and shapes those that pass before handing them to the sink. Both log
 * overloads go through admits, so a dropped message is never formatted.
 */
#include "comm/packet/LinkLog.h"

#include <boost/format.hpp>

LinkLog::LinkLog(std::string tagFormat) : mTagFormat(std::move(tagFormat)) {}

void LinkLog::setLogHandler(boost::function<void(std::string)> handler, int level)
{
    mLogHandler = std::move(handler);
    mLogLevel = level;
}

void LinkLog::releaseLogHandler()
{
    mLogHandler.clear();
}

bool LinkLog::admits(int level) const
{
    return !mLogHandler.empty() && level <= mLogLevel;
}

void LinkLog::log(const std::string& message, int level) const
{
    if (!admits(level))
    {
        return;
    }
    if (mTagFormat.empty())
    {
        mLogHandler(message);
        return;
    }
    mLogHandler((boost::format(mTagFormat) % level % message).str());
}

void LinkLog::log(const char* message, int level) const
{
    // The explicit std::string picks the other overload; passing the pointer on would call this
    // one again without end.
    if (admits(level))
        log(std::string(message), level);
}
