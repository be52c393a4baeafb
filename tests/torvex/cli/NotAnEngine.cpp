// A shared library in the engine's place that lacks the engine's entry point.
#include "utils/Export.h"

TVX_EXPORT int notAnEngine()
{
    return 0;
}
