/*
 * Exports XblTester as a loader plug-in through the common macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/xbl_tester/XblTester.h"

TVX_LOADER_PLUGIN(XblTester)
