#pragma once

#include "loaders/loader/Loader.h"

#include <memory>
#include <string>

// What every loader plug-in shares: the adapter it owns, the last error text, the communication log and
// the "Creating"/"Destroying" lines. A loader class derives from it and adds its parameters, its image
// handling and its sequence.
class LoaderFrame : public Loader
{
public:
    LoaderFrame(const LoaderFrame&) = delete;
    LoaderFrame& operator=(const LoaderFrame&) = delete;

    void setAdapter(std::unique_ptr<NetAdapter>& adapter) override;
    // Without an adapter there is nothing to cancel.
    void cancel() override;
    std::string getMessage() override;
    // Hands the handler and the net and packet levels on to the adapter, when there is one.
    void setLogHandler(LogHandler handler, int loaderLevel, int networkLevel, int packetLevel) override;
    void destroy() final;

protected:
    // `logFormat` is the class's communication-log format (loaderLogFormat); empty writes no lines.
    LoaderFrame(std::string className, std::string logFormat);
    ~LoaderFrame() override;

    // Writes one communication-log line when a handler is set and `level` is at most the loader level.
    void commLog(int level, const std::string& text) const;

    ProgressCallback mProgressCallback;
    std::unique_ptr<NetAdapter> mNetAdapter;
    std::string mMessage;
    LogHandler mLogHandler;
    int mLogLevel = 0;
    LoaderState mRunStatus = Completed;
    double mProgress = 0.0;

private:
    std::string mClassName;
    std::string mLogFormat;
};
