/*
 * Exports XblEmuC29Loader as a loader plugin through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

TVX_LOADER_PLUGIN(XblEmuC29Loader)
