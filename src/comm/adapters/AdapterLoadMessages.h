#pragma once

#include <string>

// The lines an adapter plug-in load failure writes to standard output (not to the log: the log of a
// failing set-up may go nowhere, and the user must see why the port is unusable).

// Why an adapter type with no plug-in file name fails to load.
extern const char* const kNoPluginForAdapterType;

// "Unable to load adapter DLL: <name>" and "Error: <loader text> ".
void reportAdapterLoadFailure(const std::string& fileName, const std::string& loaderError);
// "Unable to obtain function pointers for adapter DLL: <name>".
void reportAdapterMissingExports(const std::string& fileName);
