// A stand-in loader plug-in that plays a script of reports, one per line of the file that the environment
// variable TVX_TEST_LOADER_SCRIPT names: "<state> <fraction> <event kind> <payload>" (the payload is the
// rest of the line, taken as it is), or "hang", which waits until the job is cancelled. The reports go
// out on the network adapter's I/O context, as a real loader's do.
#include "image/LogSinkForwarding.h"
#include "loaders/loader/Loader.h"
#include "utils/Export.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Step
{
    bool hang = false;
    Loader::LoaderState state = Loader::Running;
    double fraction = 0.0;
    std::int32_t type = 0;
    std::string payload;
};

std::vector<Step> readScript()
{
    std::vector<Step> steps;
    const char* path = std::getenv("TVX_TEST_LOADER_SCRIPT");
    if (path == nullptr)
        return steps;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
    {
        Step step;
        if (line == "hang")
        {
            step.hang = true;
            steps.push_back(step);
            continue;
        }
        std::istringstream in(line);
        int state = 0;
        if (!(in >> state >> step.fraction >> step.type))
            continue;
        step.state = Loader::LoaderState(state);
        std::getline(in >> std::ws, step.payload);
        steps.push_back(step);
    }
    return steps;
}

class ScriptedLoader : public Loader
{
public:
    bool setParameter(const std::string&, const std::string&) override { return true; }
    bool setProgData(boost::shared_ptr<ProgData>) override { return true; }
    void setAdapter(std::unique_ptr<NetAdapter>& adapter) override
    {
        mNet = std::move(adapter);
        if (mNet)
            mTimer = std::make_unique<boost::asio::steady_timer>(*mNet->getIoContext());
    }
    void start(ProgressCallback callback) override
    {
        mCallback = std::move(callback);
        mScript = readScript();
        boost::asio::post(*mNet->getIoContext(), [this] { next(); });
    }
    void cancel() override
    {
        if (!mNet)
            return;
        mNet->cancel();
        // The network layer may learn of the cancel only later, and a step whose wait has already
        // expired cannot be cancelled any more: the flag stops it from arming the next one.
        boost::asio::post(*mNet->getIoContext(), [this] {
            mCancelSeen = true;
            mTimer->cancel();
        });
    }
    std::string getMessage() override { return {}; }
    void setLogHandler(LogHandler, int, int, int) override {}
    void destroy() override { delete this; }

private:
    void next()
    {
        if (mStep >= mScript.size() || mEnded)
            return;
        const Step step = mScript[mStep++];
        mTimer->expires_after(step.hang ? std::chrono::milliseconds(3600000) : std::chrono::milliseconds(1));
        mTimer->async_wait([this, step](const boost::system::error_code& error) {
            if (error || mCancelSeen || mNet->isCanceled())
            {
                if (!mEnded)
                    mCallback(Canceled, 0.0, LoaderEvent::makeNoEvent());
                mEnded = true;
                return;
            }
            mEnded = step.state != Running;
            mCallback(step.state, step.fraction, boost::shared_ptr<LoaderEvent>(new LoaderEvent(step.type, step.payload)));
            next();
        });
    }

    std::unique_ptr<NetAdapter> mNet;
    std::unique_ptr<boost::asio::steady_timer> mTimer;
    ProgressCallback mCallback;
    std::vector<Step> mScript;
    std::size_t mStep = 0;
    bool mEnded = false;
    bool mCancelSeen = false; // touched on the I/O context only
};

} // namespace

TVX_EXPORT Loader* create()
{
    return new ScriptedLoader();
}

TVX_EXPORT void setLogger(LogSink sink)
{
    installLogSink(std::move(sink));
}

TVX_EXPORT std::int32_t getVersion()
{
    return kLoaderInterfaceVersion;
}
