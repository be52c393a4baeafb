/*
 * Lets the serial factory hand out an adapter even when no plug-in gave one, so its callers need
 * no null check. The class overrides each pure virtual operation of both interfaces and inherits
 * cancelOpen(), whose default does nothing.
 */
#pragma once

#include "comm/adapters/SerialAdapter.h"

// Stands in for a serial plug-in that cannot be loaded: every operation fails or does nothing.
class NullSerialAdapter : public SerialAdapter
{
public:
    bool getReceived(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    bool send(const std::vector<char>& data) override;
    bool getSent(std::vector<char>& buffer, unsigned short count, unsigned int timeoutMs) override;
    unsigned int numReceivedCharsAvailable() const override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* extra) override;
    std::string getName() override;
    SerialAdapterType getType() override;
    bool setParameter(std::string name, std::string value) override;
    bool setBaudRate(unsigned int bitsPerSecond) override;
    bool setParameters(unsigned int bitsPerSecond, unsigned short dataBits, unsigned short stopBits,
        SerialAdapterParity parity) override;
    bool open() override;
    void close() override;
    int getState() override;
    // Deletes the object itself, so it must have been made with new and must not be used
    // afterwards.
    void destroy() override;
};
