/*
 * Prints adapter load failures to standard output for the user, ending each report with a flush so
 * the text is out before whatever the caller does next.
 */
#include "comm/adapters/AdapterLoadMessages.h"

#include <cstdio>
#include <iostream>

const char* const kNoPluginForAdapterType = "no plug-in for this adapter type";

void reportAdapterLoadFailure(const std::string& fileName, const std::string& loaderError)
{
    std::cout << "Unable to load adapter DLL: " << fileName << std::endl;
    std::printf("Error: %s \n", loaderError.c_str());
    std::fflush(stdout);
}

void reportAdapterMissingExports(const std::string& fileName)
{
    std::cout << "Unable to obtain function pointers for adapter DLL: " << fileName << std::endl;
}
