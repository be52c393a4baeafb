/*
 * Hands XblC29Loader to the macro that exports it as a plug-in.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

TVX_LOADER_PLUGIN(XblC29Loader)
