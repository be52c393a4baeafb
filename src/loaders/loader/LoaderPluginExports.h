#pragma once

#include "image/LogSinkForwarding.h"
#include "loaders/loader/Loader.h"
#include "utils/Export.h"

#include <cstdint>

// The three exports of a loader plug-in, written once in the source file of its loader class:
//   TVX_LOADER_PLUGIN(TemplateLoader)
// The plug-in links tvx_logging_forward, so its records reach the sink handed to setLogger.
#define TVX_LOADER_PLUGIN(LoaderClass)                                                                         \
    TVX_EXPORT Loader* create()                                                                                \
    {                                                                                                          \
        return new LoaderClass();                                                                              \
    }                                                                                                          \
    TVX_EXPORT std::int32_t getVersion()                                                                       \
    {                                                                                                          \
        return kLoaderInterfaceVersion;                                                                        \
    }                                                                                                          \
    TVX_EXPORT void setLogger(LogSink sink)                                                                    \
    {                                                                                                          \
        installLogSink(std::move(sink));                                                                       \
    }
