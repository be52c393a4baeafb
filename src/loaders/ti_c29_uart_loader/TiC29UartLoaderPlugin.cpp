/*
 * Passes the TiC29UartLoader class to the TVX_LOADER_PLUGIN macro as its loader.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/ti_c29_uart_loader/TiC29UartLoader.h"

TVX_LOADER_PLUGIN(TiC29UartLoader)
