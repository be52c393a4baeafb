/*
 * Answers each serial call with a fixed failure, zero or empty value and keeps no state, so
 * nothing has to be opened or set up first.
 */
#include "comm/adapters/NullSerialAdapter.h"

bool NullSerialAdapter::getReceived(std::vector<char>&, unsigned short, unsigned int)
{
    // False with the buffer untouched reads as a channel that is not open; true with nothing
    // appended would mean a lost connection.
    return false;
}

bool NullSerialAdapter::send(const std::vector<char>&)
{
    return false;
}

bool NullSerialAdapter::getSent(std::vector<char>&, unsigned short, unsigned int)
{
    return false;
}

unsigned int NullSerialAdapter::numReceivedCharsAvailable() const
{
    return 0;
}

int NullSerialAdapter::getErrorCode()
{
    return 0;
}

void NullSerialAdapter::getErrorDescription(int, std::string& text, int* extra)
{
    text = "Serial adapter type not supported.";
    if (extra)
        *extra = 0;
}

std::string NullSerialAdapter::getName()
{
    return std::string();
}

SerialAdapter::SerialAdapterType NullSerialAdapter::getType()
{
    // -1 matches no enumerator, so it cannot be taken for a real kind such as EchoSerial, which is
    // 0.
    return SerialAdapterType(-1);
}

bool NullSerialAdapter::setParameter(std::string, std::string)
{
    return false;
}

bool NullSerialAdapter::setBaudRate(unsigned int)
{
    return false;
}

bool NullSerialAdapter::setParameters(unsigned int, unsigned short, unsigned short, SerialAdapterParity)
{
    return false;
}

bool NullSerialAdapter::open()
{
    return false;
}

void NullSerialAdapter::close() {}

int NullSerialAdapter::getState()
{
    return 0;
}

void NullSerialAdapter::destroy()
{
    delete this;
}
