// A test loader built on the frame, with nothing of its own but hooks that reach the frame from outside:
//   "comm_log" "<level>:<text>"  writes one communication-log line;
//   "target_access" <json>       loads a target-access module as a loader does.
// FRAME_TEST_LOADER_CLASS names the class (two plug-ins carry this source under different names).
#include "loaders/loader/LoaderFrame.h"
#include "loaders/loader/LoaderLogFormats.h"
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/TargetAccessLoading.h"

namespace
{

class FRAME_TEST_LOADER_CLASS final : public LoaderFrame
{
public:
    FRAME_TEST_LOADER_CLASS() : LoaderFrame(FRAME_TEST_LOADER_NAME, loaderLogFormat("TemplateLoader")) {}

    bool setParameter(const std::string& name, const std::string& value) override
    {
        if (name == "comm_log")
        {
            const auto colon = value.find(':');
            commLog(std::stoi(value.substr(0, colon)), value.substr(colon + 1));
        }
        else if (name == "target_access" && !loadTargetAccess(value, mAccess))
        {
            mMessage = "Unable to load the target access module.";
            return false;
        }
        return true;
    }
    bool setProgData(boost::shared_ptr<ProgData>) override { return true; }
    void start(ProgressCallback callback) override
    {
        mProgressCallback = std::move(callback);
        mProgressCallback(Completed, 1.0, LoaderEvent::makeNoEvent());
    }

private:
    boost::shared_ptr<TargetAccess> mAccess;
};

} // namespace

TVX_LOADER_PLUGIN(FRAME_TEST_LOADER_CLASS)
