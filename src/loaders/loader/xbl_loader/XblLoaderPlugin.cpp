/*
 * Makes XblLoader available as a loader plugin through the TVX_LOADER_PLUGIN macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/xbl_loader/XblLoader.h"

TVX_LOADER_PLUGIN(XblLoader)
