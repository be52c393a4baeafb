#pragma once

#include "comm/net/NetAdapter.h"
#include "image/LoggingProvider.h"
#include "image/ProgData.h"
#include "loaders/loader/LoaderEvent.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

// The one contract between the engine and every loader plug-in. Plug-ins are built apart from the engine,
// so the order of the virtual operations below is part of the contract: add nothing between them.
//
// A plug-in library "libKx<Module>.so" exports create, getVersion and setLogger (the types below). The host
// makes a loader with create, configures it (parameters, image, network adapter, log handler), starts it
// and receives progress reports until one carries a final state. The loader belongs to its plug-in: the
// host releases it with destroy, never with delete.
class Loader
{
public:
    enum LoaderState : std::int32_t
    {
        Completed = 0,
        Running = 1,
        Canceled = 2, // the network adapter was cancelled
        Failed = 3,   // the event says why
    };

    // Runs on the loader's I/O thread. `progress` is this loader's own share of work done, 0.0 to 1.0;
    // the event is never empty (a NoEvent when there is nothing to tell).
    using ProgressCallback =
        boost::function<void(LoaderState state, double progress, boost::shared_ptr<LoaderEvent> event)>;
    // Takes one finished log line.
    using LogHandler = boost::function<void(std::string)>;

    // False when the loader refuses the value; getMessage() then says why. Unknown names are accepted.
    virtual bool setParameter(const std::string& name, const std::string& value) = 0;
    // False when the image cannot be prepared; getMessage() then says why. The loader keeps the image.
    virtual bool setProgData(boost::shared_ptr<ProgData> image) = 0;
    // Takes the adapter out of the holder, which is empty afterwards; a later adapter replaces it.
    virtual void setAdapter(std::unique_ptr<NetAdapter>& adapter) = 0;
    // Returns at once; all work and every report happen on the network adapter's I/O context.
    virtual void start(ProgressCallback callback) = 0;
    // May come from another thread, also while a handler runs or after the final report.
    virtual void cancel() = 0;
    virtual std::string getMessage() = 0;
    // A line written at level n reaches the handler when its layer's level is n or more.
    virtual void setLogHandler(LogHandler handler, int loaderLevel, int networkLevel, int packetLevel) = 0;
    // Deletes the object inside its plug-in.
    virtual void destroy() = 0;
    virtual ~Loader() = default;
};

// The exports of a loader plug-in library.
using LoaderCreateFunction = Loader* (*)();
using LoaderGetVersionFunction = std::int32_t (*)();
using LoaderSetLoggerFunction = void (*)(LogSink sink);

// What getVersion returns.
inline constexpr std::int32_t kLoaderInterfaceVersion = 256;
