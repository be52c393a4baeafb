#pragma once

#include "hex/HexSecurity.h"

#include <deque>
#include <string>
#include <vector>

// A streaming payload cipher around a bare block transform: input is queued, whole blocks run through the
// transform in ECB or (when the specification gives an "iv") CBC, PKCS #7 padding is added or removed
// on request ("padding"), and output waits in a queue until the caller takes it. With padding the last
// block is always held back, so that finalize has it to pad or to unpad.
class BlockCipherWithChaining : public HexSecurity
{
public:
    explicit BlockCipherWithChaining(uint32_t blockSize);
    ~BlockCipherWithChaining() override;

    int init(uint16_t mode, const char* specification, uint16_t* blockSize) override;
    int update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity, uint8_t* output,
        uint32_t* outputLength) override;
    int finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength) override;
    void getLastError(char* buffer, uint32_t bufferSize) override;

    // Transform exactly one block of the block size.
    virtual void encypherOneBlock(const uint8_t* input, uint8_t* output) = 0;
    virtual void decypherOneBlock(const uint8_t* input, uint8_t* output) = 0;

protected:
    // Takes one block from the front of the input queue through the transform into outputBlock; appends
    // it to the output queue when `emit`.
    void processBlock(bool emit);
    uint32_t handOut(uint32_t outputCapacity, uint8_t* output);
    int fail(const char* text, uint32_t* outputLength);

    uint32_t mode = 0;
    bool padding = false;
    bool chaining = false;
    std::deque<uint8_t> inputQueue;
    std::deque<uint8_t> outputQueue;
    bool finished = false;
    uint32_t blockSize;
    std::vector<uint8_t> outputBlock;
    std::vector<uint8_t> inputBlock;
    std::vector<uint8_t> chainBlock;
    std::string lastError;
    bool initialised = false;
};

// The block transform of the chaining machinery, for "HEXSEC_loopback": it copies each block, so
// chaining and padding can be checked on their own.
class Loopback : public BlockCipherWithChaining
{
public:
    Loopback();

    void encypherOneBlock(const uint8_t* input, uint8_t* output) override;
    void decypherOneBlock(const uint8_t* input, uint8_t* output) override;
};
