/*
 * Exports XblEmuLoader as a loader plug-in through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/xblemu_loader/XblEmuLoader.h"

TVX_LOADER_PLUGIN(XblEmuLoader)
