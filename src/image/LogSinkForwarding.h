#pragma once

#include "image/LoggingProvider.h"

// Plug-in side of the logging provider: every record goes to the sink installed here (by the plug-in's
// exported setLogger); records are dropped while none is installed.
void installLogSink(LogSink sink);
