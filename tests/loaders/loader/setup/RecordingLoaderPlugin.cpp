// A stand-in loader plug-in, built under the module names of real loaders: it records every call the job
// set-up makes, refuses chip, global and settings texts as the loaders do, and copies the emulator handle
// it is given. Test accessors take a loader this plug-in made.
#include "emu/EmuAdapterHandle.h"
#include "image/LogSinkForwarding.h"
#include "loaders/loader/Loader.h"
#include "utils/Export.h"

#include <rapidjson/document.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Goes up in the constructor and down in the destructor, so it shows whether every loader made
// here was also destroyed.
std::atomic<int> gLiveLoaders{0};

// False means unparsable text, a root that is not an object, or a member that is present but not
// an object. A missing member still returns true with hasMember false, which leaves the decision
// to the caller. On an early failure hasMember is not written.
bool isObjectWith(const std::string& text, const char* member, bool& hasMember)
{
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError() || !document.IsObject())
        return false;
    const auto found = document.FindMember(member);
    hasMember = found != document.MemberEnd();
    return !hasMember || found->value.IsObject();
}

class RecordingLoader : public Loader
{
public:
    RecordingLoader() { ++gLiveLoaders; }
    ~RecordingLoader() override { --gLiveLoaders; }

    // Calls are recorded before they are judged, so a refused one shows up too. The emulator
    // handle is recorded by name only, without the text of its value.
    bool setParameter(const std::string& name, const std::string& value) override
    {
        if (name == "emu_adapter_ptr")
        {
            calls.push_back("param emu_adapter_ptr");
            const EmuAdapterHandle* holder = nullptr;
            if (!parseEmuAdapterHandle(value, holder, mMessage))
                return false;
            // Copies the handle itself, so the loader keeps its own and does not depend on the
            // holder that the text refers to.
            emu = *holder;
            return true;
        }
        calls.push_back("param " + name + "=" + value);
        bool hasMember = false;
        if (name == "chip" && (!isObjectWith(value, "chip", hasMember) || !hasMember))
            return refuse("No chip object.");
        if (name == "global" && (!isObjectWith(value, "global", hasMember) || !hasMember))
            return refuse("Global expected.");
        // Settings may lack their member: "{}" passes here, while the same text is refused for
        // "chip" and "global".
        if (name == "settings" && !isObjectWith(value, "settings", hasMember))
            return refuse("JSON parse error.");
        return true;
    }
    bool setProgData(boost::shared_ptr<ProgData> image) override
    {
        calls.push_back(image ? "image" : "no image");
        mImage = std::move(image);
        return true;
    }
    void setAdapter(std::unique_ptr<NetAdapter>& adapter) override
    {
        // Has to be noted before the move, which takes ownership and leaves the caller's pointer
        // empty.
        calls.push_back(adapter ? "adapter" : "no adapter");
        net = std::move(adapter);
    }
    // Reports completion at once, from within the call and without programming anything.
    void start(ProgressCallback callback) override { callback(Completed, 1.0, LoaderEvent::makeNoEvent()); }
    void cancel() override
    {
        if (net)
            net->cancel();
    }
    std::string getMessage() override { return mMessage; }
    void setLogHandler(LogHandler handler, int loaderLevel, int networkLevel, int packetLevel) override
    {
        calls.push_back("log " + std::to_string(loaderLevel) + "," + std::to_string(networkLevel) + "," +
                        std::to_string(packetLevel));
        // Levels set before an adapter has arrived are recorded but not forwarded later, so
        // setAdapter has to come first.
        if (net)
            net->setLogHandler(handler, networkLevel, packetLevel);
    }
    // The object was allocated by create() in this module and is freed here as well; it must not
    // be used afterwards.
    void destroy() override { delete this; }

    std::vector<std::string> calls;
    std::unique_ptr<NetAdapter> net;
    EmuAdapterHandle emu;

private:
    // Keeps the text for getMessage() and returns false, so that a check can refuse in a single
    // statement.
    bool refuse(const char* message)
    {
        mMessage = message;
        return false;
    }

    std::string mMessage;
    boost::shared_ptr<ProgData> mImage;
};

} // namespace

// The caller receives a raw pointer and releases it through destroy().
TVX_EXPORT Loader* create()
{
    return new RecordingLoader();
}

TVX_EXPORT void setLogger(LogSink sink)
{
    installLogSink(std::move(sink));
}

TVX_EXPORT std::int32_t getVersion()
{
    return kLoaderInterfaceVersion;
}

// Returns a copy, so the list stays valid after the loader is gone.
TVX_EXPORT std::vector<std::string> testLoaderCalls(Loader* loader)
{
    return static_cast<RecordingLoader*>(loader)->calls;
}

// The loader keeps ownership; the pointer is null until setAdapter has delivered an adapter.
TVX_EXPORT NetAdapter* testLoaderNet(Loader* loader)
{
    return static_cast<RecordingLoader*>(loader)->net.get();
}

TVX_EXPORT EmuAdapter* testLoaderEmu(Loader* loader)
{
    return static_cast<RecordingLoader*>(loader)->emu.get();
}

TVX_EXPORT int testLiveLoaders()
{
    return gLiveLoaders;
}
