#pragma once

#include "loaders/loader/Loader.h"
#include "loaders/loader/LoaderDllWrapper.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

// Opened loader plug-ins by module name (exact, case-sensitive); a name enters only once its library has
// opened and bound, and stays for the life of the process.
using LoaderDllWrapperMap = std::map<std::string, boost::shared_ptr<LoaderDllWrapper>>;

// The process-wide cache. Only its first use is safe against concurrent callers: loaders are made from
// the one thread that prepares an action.
LoaderDllWrapperMap& loaderDllWrappers();

// The cached wrapper of "libKx<moduleName>.so", or a newly loaded one whose setLogger has been handed the
// discarding host sink; empty (and nothing cached) when the library fails to open or bind.
boost::shared_ptr<LoaderDllWrapper> getLoaderDllWrapper(LoaderDllWrapperMap& cache, const std::string& moduleName);

// A new loader of the module, released through the plug-in's destroy when the last pointer goes; empty
// when the plug-in cannot be loaded or makes no loader.
boost::shared_ptr<Loader> createLoader(const std::string& moduleName);
