/*
 * Makes loaders from plug-in libraries opened on demand. createLoader gets the module's wrapper
 * from the process-wide map, or has it loaded and added, and then calls the plug-in's create
 * function.
 */
#include "loaders/loader/LoaderFactory.h"

namespace {

// Serves as the shared pointer's deleter, so that the plug-in releases what it made instead of the
// host calling delete.
void destroyLoader(Loader* loader)
{
    loader->destroy();
}

} // namespace

LoaderDllWrapperMap& loaderDllWrappers()
{
    static LoaderDllWrapperMap cache;
    return cache;
}

boost::shared_ptr<LoaderDllWrapper> getLoaderDllWrapper(LoaderDllWrapperMap& cache, const std::string& moduleName)
{
    const auto found = cache.find(moduleName);
    if (found != cache.end())
        return found->second;

    boost::shared_ptr<LoaderDllWrapper> wrapper(new LoaderDllWrapper());
    if (wrapper->load("libKx" + moduleName + ".so") != 0)
        return {};
    wrapper->setLogger()(LogSink(&LoggingProviderInst::logFromDll));
    // Reached only after a successful load, so a module that failed is tried again on the next
    // call.
    cache[moduleName] = wrapper;
    return wrapper;
}

boost::shared_ptr<Loader> createLoader(const std::string& moduleName)
{
    const auto wrapper = getLoaderDllWrapper(loaderDllWrappers(), moduleName);
    if (!wrapper)
        return {};
    Loader* loader = wrapper->create()();
    if (!loader)
        return {};
    return boost::shared_ptr<Loader>(loader, &destroyLoader);
}
