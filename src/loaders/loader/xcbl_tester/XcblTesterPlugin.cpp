/*
 * Passes the XcblTester class to the TVX_LOADER_PLUGIN macro as its loader.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/xcbl_tester/XcblTester.h"

TVX_LOADER_PLUGIN(XcblTester)
