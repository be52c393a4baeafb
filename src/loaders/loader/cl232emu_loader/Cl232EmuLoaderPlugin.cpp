/*
 * Exports Cl232EmuLoader as a loader plugin through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/cl232emu_loader/Cl232EmuLoader.h"

TVX_LOADER_PLUGIN(Cl232EmuLoader)
