/*
 * Hands TiStellarisUartLoader to the macro that exports it as a plug-in.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/ti_stellaris_uart_loader/TiStellarisUartLoader.h"

TVX_LOADER_PLUGIN(TiStellarisUartLoader)
