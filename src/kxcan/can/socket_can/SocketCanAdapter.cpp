/*
 * Presents a raw CAN socket as a CanAdapter by passing calls on to the SocketCanAdapter_p it owns.
 * The shorter constructor supplies the real system and the settings file found beside the plug-in;
 * the longer one takes both from its caller. Channel enumeration, the name and the filter count
 * are answered here without the private object.
 */
#include "kxcan/can/socket_can/SocketCanAdapter.h"

#include <dlfcn.h>

#include <stdexcept>

SocketCanAdapter::SocketCanAdapter(const std::string& channelName, unsigned int bitRate)
    : SocketCanAdapter(channelName, bitRate, systemSocketCan(), settingsFileBesideCode())
{
}

SocketCanAdapter::SocketCanAdapter(const std::string& channelName, unsigned int bitRate,
    const SocketCanSystem& system, const boost::filesystem::path& settingsFile)
    : d_(std::make_unique<SocketCanAdapter_p>(channelName, bitRate, system, settingsFile))
{
}

SocketCanAdapter::~SocketCanAdapter() = default;

boost::filesystem::path SocketCanAdapter::settingsFileBesideCode()
{
    Dl_info info{};
    // dladdr finds the loaded file that contains the given address, so this function's own address
    // leads to the plug-in and not to the program that loaded it. It returns 0 on failure.
    if (dladdr(reinterpret_cast<const void*>(&SocketCanAdapter::settingsFileBesideCode), &info) == 0 ||
        info.dli_fname == nullptr)
        throw std::runtime_error("The SocketCAN plug-in cannot find its own file.");
    // For example, /opt/plugins/libcan.so becomes /opt/plugins/libcan.ini.
    return boost::filesystem::path(info.dli_fname).replace_extension("ini");
}

// Returns false without touching the name, so an enumeration ends before its first entry.
bool SocketCanAdapter::getFirstChannelName(std::string&)
{
    return false;
}

bool SocketCanAdapter::getNextChannelName(std::string&)
{
    return false;
}

// The timeout is not used: only the message is passed on.
bool SocketCanAdapter::sendMessage(boost::shared_ptr<CanMessage> message, unsigned int)
{
    return d_->sendMessage(message);
}

int SocketCanAdapter::numReceivedMessagesAvailable()
{
    return int(d_->numReceivedMessagesAvailable());
}

bool SocketCanAdapter::getReceivedMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs)
{
    return d_->getReceivedMessage(message, timeoutMs);
}

int SocketCanAdapter::numSentMessagesAvailable()
{
    return int(d_->numSentMessagesAvailable());
}

bool SocketCanAdapter::getSentMessage(boost::shared_ptr<CanMessage>& message, unsigned int timeoutMs)
{
    return d_->getSentMessage(message, timeoutMs);
}

int SocketCanAdapter::getErrorCode()
{
    return d_->getErrorCode();
}

void SocketCanAdapter::getErrorDescription(int code, std::string& text, int* output)
{
    d_->getErrorDescription(code, text, output);
}

void SocketCanAdapter::getErrorCounters(int* transmitErrors, int* receiveErrors)
{
    d_->getErrorCounters(transmitErrors, receiveErrors);
}

std::string SocketCanAdapter::getName()
{
    return "getName not implemented";
}

bool SocketCanAdapter::setParameter(std::string name, std::string value)
{
    return d_->setParameter(name, value);
}

bool SocketCanAdapter::setBaudRate(unsigned int bitsPerSecond)
{
    return d_->setBaudRate(bitsPerSecond);
}

int SocketCanAdapter::getNumberOfFilters()
{
    return 1;
}

bool SocketCanAdapter::setAcceptanceFilter(int filter, unsigned int code, unsigned int mask, bool extended)
{
    return d_->setAcceptanceFilter(filter, code, mask, extended);
}

bool SocketCanAdapter::open()
{
    return d_->open();
}

// Switches nothing: goBusOn and goBusOff both just report what isOpen returns.
bool SocketCanAdapter::goBusOn()
{
    return d_->isOpen();
}

bool SocketCanAdapter::goBusOff()
{
    return d_->isOpen();
}

void SocketCanAdapter::close()
{
    d_->close();
}

int SocketCanAdapter::getState()
{
    return d_->getState();
}

// The object must have been created with new, and no pointer to it may be used afterwards.
void SocketCanAdapter::destroy()
{
    delete this;
}
