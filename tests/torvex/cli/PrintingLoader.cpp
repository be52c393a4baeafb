// A stand-in loader plug-in that prints, as careless plug-in code does, to standard output through every
// C and C++ route, on the engine's thread when it is made and on the job's I/O thread when it runs; then
// it reports half-way and completion.
#include "loaders/loader/LoaderPluginExports.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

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
    void setLogHandler(LogHandler, int, int, int) override {}
    void destroy() override { delete this; }

private:
    std::unique_ptr<NetAdapter> mNet;
};

} // namespace

TVX_LOADER_PLUGIN(PrintingLoader)
