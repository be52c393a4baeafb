/*
 * Exposes TiC29UartLoader as a loader plugin by way of the export macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/ti_c29_uart_loader/TiC29UartLoader.h"

TVX_LOADER_PLUGIN(TiC29UartLoader)
