/*
 * Passes the TiStellarisUartLoader class to the TVX_LOADER_PLUGIN macro as its loader.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/ti_stellaris_uart_loader/TiStellarisUartLoader.h"

TVX_LOADER_PLUGIN(TiStellarisUartLoader)
