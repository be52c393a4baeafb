/*
 * Writes the adapter's trace to a file or to the error stream. setTarget() chooses the sink,
 * start() opens a file target, line() and frame() write to it, and finish() closes it. One mutex
 * guards them all, so any thread may call them.
 */
#include "kxcan/can/socket_can/SocketCanTrace.h"

#include <iostream>

SocketCanTrace::SocketCanTrace() : log_("") {}

void SocketCanTrace::setTarget(const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (value == "std::cout" || value == "std::cerr")
    {
        log_.mDebugStream = &std::cerr;
        log_.mFileName.clear();
    }
    else
    {
        // Only the name changes here; the file is opened, and emptied, by the next start().
        log_.mFileName = value;
    }
}

void SocketCanTrace::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!log_.mFileName.empty())
    {
        auto file = std::make_unique<std::ofstream>(log_.mFileName, std::ios::out | std::ios::trunc);
        // If the file cannot be opened, the previous sink stays in use.
        if (file->is_open())
        {
            file_ = std::move(file);
            log_.mOwnedFileStream = file_.get();
            log_.mDebugStream = file_.get();
        }
    }
    log_.mStartTime = std::chrono::system_clock::now();
}

void SocketCanTrace::line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Status and error lines are rare and must survive a process that ends soon after them.
    if (log_.hasSink())
        log_.debugStream() << text << std::flush;
}

void SocketCanTrace::frame(const char* prefix, const boost::shared_ptr<CanMessage>& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_.hasSink())
        log_.debugStream() << prefix << message;
}

void SocketCanTrace::finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_.hasSink())
        log_.debugStream() << "closed" << std::endl;
    if (file_)
    {
        // The log must stop pointing at the file before reset() destroys it, or later output would
        // go through a dangling pointer.
        log_.mDebugStream = &log_.mFileStream;
        log_.mOwnedFileStream = nullptr;
        file_->close();
        file_.reset();
    }
}
