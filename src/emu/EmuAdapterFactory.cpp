/*
 * Routes requests about emulator plug-ins to a single factory object. The static request functions
 * fetch it through instance(), and its members ask getWrapper for the bound plug-in and call one
 * of its functions. Without a wrapper the requests answer false, while getInstance still yields an
 * object, a NullEmuAdapter. Bound wrappers stay in the map, so later requests for the same type
 * share one.
 */
#include "emu/EmuAdapterFactory.h"

#include "emu/EmuAdapterWithScript.h"
#include "emu/EmuScript.h"
#include "emu/NullEmuAdapter.h"

EmuAdapterFactory* EmuAdapterFactory::instance()
{
    // Made first so that it outlives the factory at exit.
    LoggingProviderInst::instance();
    static EmuAdapterFactory factory;
    return &factory;
}

// Asking has a side effect: a plug-in not bound yet is loaded and cached here, ready for a later
// getInstance.
bool EmuAdapterFactory::isSupported(EmuAdapterType type)
{
    return bool(instance()->getWrapper(type));
}

bool EmuAdapterFactory::setParameter(EmuAdapterType type, std::string name, std::string value)
{
    return instance()->thisSetParameter(type, std::move(name), std::move(value));
}

bool EmuAdapterFactory::registerStatusCallback(
    EmuAdapterType type, EmuAdapterWrapper::StatusCallback callback, void* context)
{
    return instance()->thisRegisterStatusCallback(type, callback, context);
}

bool EmuAdapterFactory::getFirstChannelName(EmuAdapterType type, std::string& name)
{
    return instance()->thisGetFirstChannelName(type, name);
}

bool EmuAdapterFactory::getNextChannelName(EmuAdapterType type, std::string& name)
{
    return instance()->thisGetNextChannelName(type, name);
}

boost::shared_ptr<EmuAdapter> EmuAdapterFactory::getInstance(EmuAdapterType type, std::string channel)
{
    return instance()->thisGetInstance(type, std::move(channel));
}

// Two levels of ownership result: the outer EmuAdapterWithScript is freed by a plain delete, while
// the inner adapter keeps the deleter from thisGetInstance. Without a script the inner one is
// returned bare.
boost::shared_ptr<EmuAdapter> EmuAdapterFactory::getInstance(
    EmuAdapterType type, std::string channel, boost::shared_ptr<EmuScript> script)
{
    auto adapter = getInstance(type, std::move(channel));
    if (!script)
        return adapter;
    // The script's own probe functions act on the plug-in adapter directly, so no hook runs twice.
    script->setAdapter(adapter);
    // 'script' is moved from here, so setAdapter has to be called before.
    return boost::shared_ptr<EmuAdapter>(new EmuAdapterWithScript(adapter, std::move(script)));
}

void EmuAdapterFactory::destroyEmuAdapterInstance(EmuAdapter* adapter)
{
    if (adapter)
        adapter->destroy();
}

// The && stops at an empty wrapper, so the plug-in function is called only after a successful
// load; the next three methods work the same way.
bool EmuAdapterFactory::thisSetParameter(EmuAdapterType type, std::string name, std::string value)
{
    const auto wrapper = getWrapper(type);
    return wrapper && wrapper->mSetStaticParameter(std::move(name), std::move(value));
}

bool EmuAdapterFactory::thisRegisterStatusCallback(
    EmuAdapterType type, EmuAdapterWrapper::StatusCallback callback, void* context)
{
    const auto wrapper = getWrapper(type);
    return wrapper && wrapper->mRegisterStatusCallback(callback, context);
}

bool EmuAdapterFactory::thisGetFirstChannelName(EmuAdapterType type, std::string& name)
{
    const auto wrapper = getWrapper(type);
    return wrapper && wrapper->mGetFirstChannelName(name);
}

bool EmuAdapterFactory::thisGetNextChannelName(EmuAdapterType type, std::string& name)
{
    const auto wrapper = getWrapper(type);
    return wrapper && wrapper->mGetNextChannelName(name);
}

boost::shared_ptr<EmuAdapter> EmuAdapterFactory::thisGetInstance(EmuAdapterType type, std::string channel)
{
    EmuAdapter* adapter = nullptr;
    if (const auto wrapper = getWrapper(type))
        adapter = wrapper->mCreateEmuAdapterInstance(std::move(channel));
    // Callers rely on a usable adapter: a plug-in that answers none counts as a missing one.
    if (!adapter)
        adapter = new NullEmuAdapter();
    // Should making the shared pointer fail, boost::shared_ptr releases the object through the deleter.
    return boost::shared_ptr<EmuAdapter>(adapter, &EmuAdapterFactory::destroyEmuAdapterInstance);
}

// TiEmu gives "libKxTiEmu.so"; a value cast from outside the enum matches no case and leaves the
// null that becomes the empty string.
std::string EmuAdapterFactory::fileName(EmuAdapterType type)
{
    const char* moduleName = nullptr;
    switch (type)
    {
    case TemplateEmu: moduleName = "TemplateEmu"; break;
    case TiEmu: moduleName = "TiEmu"; break;
    case SeggerEmu: moduleName = "SeggerEmu"; break;
    case SimEmu: moduleName = "SimEmu"; break;
    }
    return moduleName ? std::string("libKx") + moduleName + ".so" : std::string();
}

boost::shared_ptr<EmuAdapterWrapper> EmuAdapterFactory::getWrapper(EmuAdapterType type)
{
    const auto found = wrappers.find(type);
    if (found != wrappers.end())
        return found->second;

    auto wrapper = boost::shared_ptr<EmuAdapterWrapper>(new EmuAdapterWrapper(fileName(type)));
    // A wrapper that fails to load is dropped before it reaches the map, so a stored entry has
    // been loaded.
    if (!wrapper->load())
        return {};
    // Installed before the wrapper is handed out, so that no adapter is made through it ahead of
    // its logger.
    wrapper->mSetLogger(LogSink(&LoggingProviderInst::logFromDll));
    wrappers[type] = wrapper;
    return wrapper;
}
