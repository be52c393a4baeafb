/*
 * Exposes TiC2000SciLoader as a loader plugin by way of the export macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/ti_c2000_sci_loader/TiC2000SciLoader.h"

TVX_LOADER_PLUGIN(TiC2000SciLoader)
