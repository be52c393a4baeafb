/*
 * Lets code written for a real adapter run its ordinary error path when there is none: sending,
 * receiving, configuring and opening report failure, and the message counts stay 0. No state is
 * kept, so calls may come in any order until destroy().
 */
#include "comm/adapters/NullCanAdapter.h"

bool NullCanAdapter::sendMessage(boost::shared_ptr<CanMessage>, unsigned int)
{
    return false;
}

int NullCanAdapter::numReceivedMessagesAvailable()
{
    return 0;
}

bool NullCanAdapter::getReceivedMessage(boost::shared_ptr<CanMessage>&, unsigned int)
{
    return false;
}

int NullCanAdapter::numSentMessagesAvailable()
{
    return 0;
}

bool NullCanAdapter::getSentMessage(boost::shared_ptr<CanMessage>&, unsigned int)
{
    return false;
}

int NullCanAdapter::getErrorCode()
{
    return 0;
}

void NullCanAdapter::getErrorDescription(int, std::string& text, int* output)
{
    // The text is the same for every code, the 0 from getErrorCode() included.
    text = "CAN adapter type not supported.";
    if (output)
        *output = 0;
}

void NullCanAdapter::getErrorCounters(int* transmitErrors, int* receiveErrors)
{
    // Each pointer is tested by itself, so a caller may pass null for a counter it does not need.
    if (transmitErrors)
        *transmitErrors = -1;
    if (receiveErrors)
        *receiveErrors = -1;
}

std::string NullCanAdapter::getName()
{
    return "NullCanAdapter";
}

bool NullCanAdapter::setParameter(std::string, std::string)
{
    return false;
}

bool NullCanAdapter::setBaudRate(unsigned int)
{
    return false;
}

int NullCanAdapter::getNumberOfFilters()
{
    return 0;
}

bool NullCanAdapter::setAcceptanceFilter(int, unsigned int, unsigned int, bool)
{
    return false;
}

bool NullCanAdapter::open()
{
    return false;
}

bool NullCanAdapter::goBusOn()
{
    return false;
}

bool NullCanAdapter::goBusOff()
{
    return false;
}

void NullCanAdapter::close() {}

int NullCanAdapter::getState()
{
    // 0 means closed, which agrees with open() never succeeding.
    return 0;
}

void NullCanAdapter::destroy()
{
    delete this;
}
