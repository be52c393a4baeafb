/*
 * Exports EmuLoader as a loader plug-in through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/emu_loader/EmuLoader.h"

TVX_LOADER_PLUGIN(EmuLoader)
