/*
 * Exports ModbusLoader as a loader plug-in through the shared macro.
 */
#include "loaders/loader/LoaderPluginExports.h"
#include "loaders/loader/modbus_loader/ModbusLoader.h"

TVX_LOADER_PLUGIN(ModbusLoader)
