#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>

// A payload cipher: configured by a JSON specification, fed in pieces, then finished. Failures are
// results (0) with a text that getLastError copies out; nothing throws.
class HexSecurity
{
public:
    virtual ~HexSecurity() = default;

    // mode 0 enciphers, 1 deciphers. Returns 1 on success and stores the cipher's block size.
    virtual int init(uint16_t mode, const char* specification, uint16_t* blockSize) = 0;
    // Writes at most outputCapacity ready bytes; bytes not ready yet stay inside. 1 on success.
    virtual int update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength) = 0;
    // Ends the input once (padding added or checked) and writes what remains. 1 on success.
    virtual int finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength) = 0;
    // Copies at most bufferSize - 1 characters of the last failure text and a NUL.
    virtual void getLastError(char* buffer, uint32_t bufferSize) = 0;

    // Resets `cipher` to a NullHexSecurity, then to the cipher registered under `name` ("HEXSEC_aes", ...).
    // False when no cipher of that name is part of this build.
    static bool getInstance(const char* name, boost::shared_ptr<HexSecurity>& cipher);
};

// Stands for "no cipher": every operation fails without touching its outputs.
class NullHexSecurity : public HexSecurity
{
public:
    int init(uint16_t mode, const char* specification, uint16_t* blockSize) override;
    int update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength) override;
    int finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength) override;
    void getLastError(char* buffer, uint32_t bufferSize) override;
};

// Copies `text` into a caller's error buffer the way every cipher's getLastError does.
void copyCipherError(const char* text, size_t length, char* buffer, uint32_t bufferSize);
