// The plug-in libKxLegacyTargetAccess.so.
#include "target_access/XteaTargetAccess.h"
#include "target_access/TargetAccessPluginExports.h"

// The argument is the library's file name without libKx and .so.
TVX_TARGET_ACCESS_PLUGIN(LegacyTargetAccess)
