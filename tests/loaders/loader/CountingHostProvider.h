#pragma once

#include "image/LoggingProvider.h"

// Records that reached the host's own provider.
int hostLogRecords();
