/*
 * Exports XcblLoader as a loader plug-in through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/xcbl_loader/XcblLoader.h"

TVX_LOADER_PLUGIN(XcblLoader)
