/*
 * Gives the console operations defaults that ignore their input or return an empty string, and
 * holds the shared helpers for adapter names and error counters.
 */
#include "comm/packet/PacketAdapter.h"

void PacketAdapter::setConsoleCapture(bool) {}

std::string PacketAdapter::takeConsoleOutput()
{
    return std::string();
}

void PacketAdapter::sendOutOfBand(char) {}

// Wrapper "RaPacket" and port "COM3" give "RaPacket(COM3)".
std::string packetAdapterName(const std::string& wrapper, const std::optional<std::string>& portName)
{
    const std::string name = portName ? *portName : std::string(kCanceledAdapterName);
    return wrapper.empty() ? name : wrapper + "(" + name + ")";
}

void writeErrorCounters(int* first, int* second, int receiveErrors)
{
    *first = 0;
    *second = receiveErrors;
}
