/*
 * Makes serial adapters by type and channel name, loading the type's plug-in on demand. The static
 * calls forward to the one factory, where getWrapper() gives a loaded wrapper or an empty pointer.
 * Creation answers an empty one with a NullSerialAdapter, and channel listing with false. Only
 * loaded wrappers enter the map, so a type that failed is tried again at its next request. Nothing
 * here locks the map, so calls from several threads must not overlap.
 */
#include "comm/adapters/SerialAdapterFactory.h"

#include "comm/adapters/NullSerialAdapter.h"


SerialAdapterFactory* SerialAdapterFactory::instance()
{
    // The wrappers log when the factory goes at exit, so the logging provider is made first and thus
    // destroyed after it.
    LoggingProviderInst::instance();
    static SerialAdapterFactory factory;
    return &factory;
}

boost::shared_ptr<SerialAdapter> SerialAdapterFactory::getInstance(
    SerialAdapter::SerialAdapterType type, std::string channelName)
{
    return instance()->thisGetInstance(type, std::move(channelName));
}

boost::shared_ptr<SerialAdapter> SerialAdapterFactory::thisGetInstance(
    SerialAdapter::SerialAdapterType type, std::string channelName)
{
    SerialAdapter* adapter = nullptr;
    if (const auto wrapper = getWrapper(type))
        adapter = wrapper->mCreateSerialAdapterInstance(channelName);
    // Callers rely on a usable adapter: a plug-in that returns none is treated like a missing one.
    if (!adapter)
        adapter = new NullSerialAdapter();
    // Releasing through destroy() lets the plug-in free what it allocated, while the null adapter
    // deletes itself.
    return boost::shared_ptr<SerialAdapter>(adapter, &SerialAdapterFactory::destroySerialAdapterInstance);
}

bool SerialAdapterFactory::getFirstChannelName(SerialAdapter::SerialAdapterType type, std::string& name)
{
    return instance()->thisGetFirstChannelName(type, name);
}

bool SerialAdapterFactory::getNextChannelName(SerialAdapter::SerialAdapterType type, std::string& name)
{
    return instance()->thisGetNextChannelName(type, name);
}

bool SerialAdapterFactory::thisGetFirstChannelName(SerialAdapter::SerialAdapterType type, std::string& name)
{
    const auto wrapper = getWrapper(type);
    // The && stops at an empty wrapper, so without a plug-in the result is false and name keeps
    // its value.
    return wrapper && wrapper->mGetFirstChannelName(name);
}

bool SerialAdapterFactory::thisGetNextChannelName(SerialAdapter::SerialAdapterType type, std::string& name)
{
    const auto wrapper = getWrapper(type);
    return wrapper && wrapper->mGetNextChannelName(name);
}

void SerialAdapterFactory::destroySerialAdapterInstance(SerialAdapter* adapter)
{
    if (adapter)
        adapter->destroy();
}

std::string SerialAdapterFactory::dllName(SerialAdapter::SerialAdapterType type)
{
    // Stays null for a value with no case, such as 3, and the name is then empty; 4 gives
    // "libKxFtdiSpi.so".
    const char* moduleName = nullptr;
    switch (type)
    {
    case SerialAdapter::EchoSerial: moduleName = "EchoSerial"; break;
    case SerialAdapter::BoostSerial: moduleName = "BoostSerial"; break;
    case SerialAdapter::SocketSerial: moduleName = "SocketSerial"; break;
    case SerialAdapter::FtdiSpi: moduleName = "FtdiSpi"; break;
    case SerialAdapter::VirtualSerial: moduleName = "VirtualSerial"; break;
    case SerialAdapter::ZibSpi: moduleName = "ZibSpi"; break;
    case SerialAdapter::SpiDev: moduleName = "SpiDev"; break;
    case SerialAdapter::IpcSerial: moduleName = "IpcSerial"; break;
    case SerialAdapter::EmuSerial: moduleName = "EmuSerial"; break;
    }
    return moduleName ? std::string("libKx") + moduleName + ".so" : std::string();
}

boost::shared_ptr<SerialAdapterWrapper> SerialAdapterFactory::getWrapper(SerialAdapter::SerialAdapterType type)
{
    const auto found = mWrappers.find(type);
    if (found != mWrappers.end())
        return found->second;

    auto wrapper = boost::shared_ptr<SerialAdapterWrapper>(new SerialAdapterWrapper(dllName(type)));
    // Returning before the map is written drops the failed wrapper, so a plug-in file put in place
    // later can still be loaded without a restart.
    if (!wrapper->load())
        return {};
    // Set before the wrapper is handed out, so the plug-in has its log sink by the time it makes
    // its first adapter.
    wrapper->mSetLogger(LogSink(&LoggingProviderInst::logFromDll));
    mWrappers[type] = wrapper;
    return wrapper;
}
