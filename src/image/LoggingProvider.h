#pragma once

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <memory>
#include <string>

// The logging interface shared by every program, the engine library and every plug-in.
// Each shared object holds its own provider instance: the host side drops records, a plug-in forwards
// them to the sink that its host installed through the exported setLogger.
class LoggingProvider : private boost::noncopyable
{
public:
    enum SeverityLevel
    {
        Normal = 0, // the level of every record the system emits
        Notice,
        Warning,
        Error,
    };

    virtual ~LoggingProvider() = default;
};

// The function type through which records cross shared-object borders: level, message, second text.
using LogSink = boost::function<void(LoggingProvider::SeverityLevel, std::string, std::string)>;

class LoggingProviderInst : public LoggingProvider
{
public:
    static LoggingProviderInst& instance();

    static void log(SeverityLevel level, std::string text, std::string second);
    static void logFromDll(SeverityLevel level, std::string text, std::string second);
    static void flush();

    void thisLog(SeverityLevel level, std::string text, std::string second);
    void thisFlush();

    ~LoggingProviderInst() override;

private:
    LoggingProviderInst();
    friend void installLogSink(LogSink sink);

    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
