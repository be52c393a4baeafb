/*
 * Exports Cl232Loader as a loader plug-in through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/cl232_loader/Cl232Loader.h"

TVX_LOADER_PLUGIN(Cl232Loader)
