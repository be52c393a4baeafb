// A test loader plug-in: counts how the host drives its exports and reports an event made inside the
// plug-in. Built without setLogger (WITHOUT_SET_LOGGER) or without create (WITHOUT_CREATE) it stands for
// an incomplete plug-in.
#include "image/LogSinkForwarding.h"
#include "image/Logging.h"
#include "loaders/loader/Loader.h"
#include "utils/Export.h"

#include <atomic>

namespace
{

// Kept in an unnamed namespace, so a host reads these counts through the test...Calls() exports
// below.
std::atomic<int> gCreateCalls{0};
std::atomic<int> gDestroyCalls{0};
std::atomic<int> gSetLoggerCalls{0};

class ProbeLoader : public Loader
{
public:
    bool setParameter(const std::string& name, const std::string& value) override
    {
        Logging() << "probe loader parameter " << name;
        // An empty chip is the one value refused; the reason stays in `mMessage` for getMessage().
        if (name == "chip" && value.empty())
        {
            mMessage = "empty chip";
            return false;
        }
        return true;
    }
    bool setProgData(boost::shared_ptr<ProgData> image) override
    {
        mImage = std::move(image);
        return true;
    }
    // Takes ownership, leaving the caller's pointer empty.
    void setAdapter(std::unique_ptr<NetAdapter>& adapter) override { mAdapter = std::move(adapter); }
    // Both reports are made inside this call, on the caller's thread, so the run has completed by
    // the time start() returns.
    void start(ProgressCallback callback) override
    {
        callback(Running, 0.5, LoaderEvent::makeInfo("made inside the plug-in"));
        callback(Completed, 1.0, LoaderEvent::makeSomeMemoryProgrammed(0x80000, 256));
    }
    void cancel() override {}
    std::string getMessage() override { return mMessage; }
    void setLogHandler(LogHandler, int, int, int) override {}
    void destroy() override
    {
        ++gDestroyCalls;
        // The object came from `new` in this plug-in's create() and is deleted by the same
        // plug-in. Nothing may touch it afterwards.
        delete this;
    }

private:
    std::string mMessage;
    boost::shared_ptr<ProgData> mImage;
    std::unique_ptr<NetAdapter> mAdapter;
};

} // namespace

#ifndef WITHOUT_CREATE
TVX_EXPORT Loader* create()
{
    ++gCreateCalls;
    return new ProbeLoader();
}
#endif

#ifndef WITHOUT_SET_LOGGER
TVX_EXPORT void setLogger(LogSink sink)
{
    ++gSetLoggerCalls;
    // From here on the records that Logging() makes in this plug-in go to the host's sink.
    installLogSink(std::move(sink));
}
#endif

TVX_EXPORT std::int32_t getVersion()
{
    return kLoaderInterfaceVersion;
}

TVX_EXPORT int testCreateCalls()
{
    return gCreateCalls;
}

TVX_EXPORT int testDestroyCalls()
{
    return gDestroyCalls;
}

TVX_EXPORT int testSetLoggerCalls()
{
    return gSetLoggerCalls;
}

// Makes a record from inside the plug-in on demand, so a test can see where its log lines arrive.
TVX_EXPORT void testLog(const char* text)
{
    Logging() << "probe loader: " << text;
}
