/*
 * Turns an adapter type and a channel text into an adapter that can be called at once. The static
 * calls forward to the one factory, which finds or loads the type's wrapper and calls through its
 * function pointers. The wrapper binds fallbacks in its constructor, so the pointers are used here
 * without a null check.
 */
#include "comm/adapters/CanAdapterFactory.h"

#include "comm/adapters/NullCanAdapter.h"

#include <array>

CanAdapterFactory* CanAdapterFactory::instance()
{
    static CanAdapterFactory factory;
    return &factory;
}

boost::shared_ptr<CanAdapter> CanAdapterFactory::getInstance(CanAdapter::CanAdapterType type, std::string channel)
{
    return instance()->thisGetInstance(type, std::move(channel));
}

boost::shared_ptr<CanAdapter> CanAdapterFactory::thisGetInstance(CanAdapter::CanAdapterType type, std::string channel)
{
    CanAdapter* adapter = getWrapper(type)->mCreateCanAdapterInstance(channel);
    // Callers rely on a usable adapter: a plug-in that returns none is treated like a missing one.
    if (!adapter)
        adapter = new NullCanAdapter();
    // A NullCanAdapter goes through the same deleter as a plug-in's adapter, since its destroy()
    // deletes the object itself.
    return boost::shared_ptr<CanAdapter>(adapter, &CanAdapterFactory::destroyCanAdapterInstance);
}

int CanAdapterFactory::getFirstChannelName(CanAdapter::CanAdapterType type, std::string& name)
{
    return instance()->thisGetFirstChannelName(type, name);
}

int CanAdapterFactory::getNextChannelName(CanAdapter::CanAdapterType type, std::string& name)
{
    return instance()->thisGetNextChannelName(type, name);
}

int CanAdapterFactory::thisGetFirstChannelName(CanAdapter::CanAdapterType type, std::string& name)
{
    return getWrapper(type)->mGetFirstChannelName(name);
}

int CanAdapterFactory::thisGetNextChannelName(CanAdapter::CanAdapterType type, std::string& name)
{
    return getWrapper(type)->mGetNextChannelName(name);
}

void CanAdapterFactory::destroyCanAdapterInstance(CanAdapter* adapter)
{
    if (adapter)
        adapter->destroy();
}

std::string CanAdapterFactory::dllName(CanAdapter::CanAdapterType type)
{
    // Indexed by the enum value, so the order must follow CanAdapterType: 12 gives
    // "libKxGsUsbCan.so", while 13 or -1 fails the range check and gives an empty name.
    static const std::array<const char*, 13> names = {"EchoCan", "NiCan", "LawicelCan", "PeakCan", "KvaserCan",
        "VectorCan", "EmsWCan", "SLCan", "SocketCan", "NiXnetCan", "VirtualCan", "IpcCan", "GsUsbCan"};
    if (type < 0 || std::size_t(type) >= names.size())
        return std::string();
    return std::string("libKx") + names[std::size_t(type)] + ".so";
}

boost::shared_ptr<CanAdapterWrapper> CanAdapterFactory::getWrapper(CanAdapter::CanAdapterType type)
{
    const auto found = mWrappers.find(type);
    if (found != mWrappers.end())
        return found->second;

    auto wrapper = boost::shared_ptr<CanAdapterWrapper>(new CanAdapterWrapper(dllName(type)));
    // A false result needs no branch: the wrapper then holds its fallbacks and is stored like a
    // loaded one, so the failure is printed once per type.
    wrapper->load();
    // With a failed load this reaches the fallback and does nothing.
    wrapper->mSetLogger(LogSink(&LoggingProviderInst::logFromDll));
    mWrappers[type] = wrapper;
    return wrapper;
}
