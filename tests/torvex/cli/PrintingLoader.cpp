// A stand-in loader plug-in that prints, as careless plug-in code does, to standard output through every
// C and C++ route, on the engine's thread when it is made and on the job's I/O thread when it runs; then
// it writes a line to the engine's communication log and reports half-way and completion.
#include "loaders/loader/LoaderPluginExports.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

namespace {

void printEverywhere(const char* when)
{
    std::cout << "loader " << when << " on std::cout" << std::endl;
    std::printf("loader %s on printf\n", when);
    std::puts(when);
    std::fwrite("loader on fwrite\n", 1, 17, stdout);
    std::fflush(stdout);
}

class PrintingLoader : public Loader
{
public:
    PrintingLoader() { printEverywhere("made"); }
    bool setParameter(const std::string&, const std::string&) override { return true; }
    bool setProgData(boost::shared_ptr<ProgData>) override { return true; }
    void setAdapter(std::unique_ptr<NetAdapter>& adapter) override { mNet = std::move(adapter); }
    void start(ProgressCallback callback) override
    {
        boost::asio::post(*mNet->getIoContext(), [this, callback] {
            printEverywhere("running");
            if (mLog)
                mLog("loader communication log line");
            callback(Running, 0.5, LoaderEvent::makeFlashEraseCompleted());
            printEverywhere("half-way");
            callback(Completed, 1.0, LoaderEvent::makeMemoryProgrammingCompleted());
        });
    }
    void cancel() override
    {
        if (mNet)
            mNet->cancel();
    }
    std::string getMessage() override { return {}; }
    void setLogHandler(LogHandler handler, int, int, int) override { mLog = std::move(handler); }
    void destroy() override { delete this; }

private:
    std::unique_ptr<NetAdapter> mNet;
    LogHandler mLog;
};

} // namespace

TVX_LOADER_PLUGIN(PrintingLoader)
