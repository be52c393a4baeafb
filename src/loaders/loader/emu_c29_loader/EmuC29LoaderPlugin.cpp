/*
 * Exports EmuC29Loader as a loader plugin through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/emu_c29_loader/EmuC29Loader.h"

TVX_LOADER_PLUGIN(EmuC29Loader)
