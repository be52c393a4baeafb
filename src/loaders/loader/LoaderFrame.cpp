/*
 * Common ground of the loaders: it owns the network adapter, relays cancel and log settings to it,
 * and formats the communication log. An adapter set after setLogHandler gets no handler from here,
 * because setAdapter does not replay the earlier settings.
 */
#include "loaders/loader/LoaderFrame.h"

#include "image/Logging.h"

#include <boost/format.hpp>

LoaderFrame::LoaderFrame(std::string className, std::string logFormat)
    : mClassName(std::move(className)), mLogFormat(std::move(logFormat))
{
    Logging() << "Creating " << mClassName;
}

LoaderFrame::~LoaderFrame()
{
    Logging() << "Destroying " << mClassName;
}

void LoaderFrame::setAdapter(std::unique_ptr<NetAdapter>& adapter)
{
    // The adapter held before goes when the new one is taken.
    mNetAdapter = std::move(adapter);
    adapter.reset();
}

void LoaderFrame::cancel()
{
    if (mNetAdapter && !mNetAdapter->isCanceled())
        mNetAdapter->cancel();
}

std::string LoaderFrame::getMessage()
{
    return mMessage;
}

void LoaderFrame::setLogHandler(LogHandler handler, int loaderLevel, int networkLevel, int packetLevel)
{
    // The adapter is served first, because the move below leaves `handler` in an unspecified
    // state.
    if (mNetAdapter)
        mNetAdapter->setLogHandler(handler, networkLevel, packetLevel);
    mLogHandler = std::move(handler);
    mLogLevel = loaderLevel;
}

void LoaderFrame::destroy()
{
    // Valid only for an object made with new; the caller must not touch the loader afterwards.
    delete this;
}

void LoaderFrame::commLog(int level, const std::string& text) const
{
    // A line at exactly mLogLevel is still written: with the level at 1, level 1 passes and level
    // 2 is dropped.
    if (!mLogHandler || mLogFormat.empty() || level > mLogLevel)
        return;
    mLogHandler((boost::format(mLogFormat) % level % text).str());
}
