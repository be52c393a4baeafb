/*
 * Turns a transform for one block into a cipher for data fed in pieces of any length. init reads
 * the padding flag and the IV from JSON and resets the queues, update fills inputQueue and runs
 * processBlock whenever enough bytes are there, and finalize deals with the block held back for
 * padding. Results collect in outputQueue, from which handOut gives the caller as much as fits.
 * update and finalize fail until init has succeeded, and chainBlock carries the CBC state from one
 * block to the next.
 */
#include "hex/BlockCipherWithChaining.h"

#include "image/JsonParse.h"

#include <botan/mem_ops.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kEncipher = 0;
constexpr uint16_t kDecipher = 1;

} // namespace

BlockCipherWithChaining::BlockCipherWithChaining(uint32_t blockSize)
    : blockSize(blockSize), outputBlock(blockSize), inputBlock(blockSize), chainBlock(blockSize)
{
}

BlockCipherWithChaining::~BlockCipherWithChaining()
{
    // The chain block holds the IV or the last ciphertext, the blocks the last plain text.
    Botan::secure_scrub_memory(outputBlock.data(), outputBlock.size());
    Botan::secure_scrub_memory(inputBlock.data(), inputBlock.size());
    Botan::secure_scrub_memory(chainBlock.data(), chainBlock.size());
}

// Both settings are optional: with neither, the cipher runs in ECB without padding. Mode, flags
// and queues are stored only after every check has passed, so a refused call leaves those of an
// earlier init in place.
int BlockCipherWithChaining::init(uint16_t newMode, const char* specification, uint16_t* blockSizeResult)
{
    rapidjson::Document spec;
    if (specification == nullptr || !parseJson(spec, specification, std::strlen(specification)) || !spec.IsObject())
    {
        lastError = "Parsing of specifications failed.";
        return 0;
    }
    bool newPadding = false;
    const auto paddingMember = spec.FindMember("padding");
    if (paddingMember != spec.MemberEnd())
    {
        if (!paddingMember->value.IsBool())
        {
            lastError = "Invalid or missing padding option.";
            return 0;
        }
        newPadding = paddingMember->value.GetBool();
    }
    bool newChaining = false;
    const auto ivMember = spec.FindMember("iv");
    if (ivMember != spec.MemberEnd())
    {
        if (!ivMember->value.IsArray())
        {
            lastError = "Invalid format of iv.";
            return 0;
        }
        if (ivMember->value.Size() != blockSize)
        {
            lastError = "Invalid length of iv.";
            return 0;
        }
        for (uint32_t i = 0; i < blockSize; ++i)
        {
            const auto& element = ivMember->value[i];
            // Keeps the low eight bits, so signed and unsigned notations of a byte agree: -1 and
            // 255 both give 0xFF, and 300 gives 44. The second branch takes integers too large for
            // int64.
            chainBlock[i] = element.IsInt64() ? static_cast<uint8_t>(element.GetInt64() & 0xFF)
                : element.IsUint64()          ? static_cast<uint8_t>(element.GetUint64() & 0xFF)
                                              : 0;
        }
        newChaining = true;
    }
    if (newMode != kEncipher && newMode != kDecipher)
    {
        lastError = "Unsupported mode.";
        return 0;
    }
    mode = newMode;
    padding = newPadding;
    chaining = newChaining;
    // Drops what an earlier message left behind; clearing finished lets finalize pad or unpad
    // again.
    inputQueue.clear();
    outputQueue.clear();
    finished = false;
    initialised = true;
    if (blockSizeResult != nullptr)
        *blockSizeResult = static_cast<uint16_t>(blockSize);
    return 1;
}

// The queue must hold at least blockSize bytes, which update and finalize see to before they call.
void BlockCipherWithChaining::processBlock(bool emit)
{
    std::copy_n(inputQueue.begin(), blockSize, inputBlock.begin());
    inputQueue.erase(inputQueue.begin(), inputQueue.begin() + blockSize);
    if (mode == kEncipher)
    {
        if (chaining)
            for (uint32_t i = 0; i < blockSize; ++i)
                inputBlock[i] ^= chainBlock[i];
        encypherOneBlock(inputBlock.data(), outputBlock.data());
        if (chaining)
            chainBlock = outputBlock;
    }
    else
    {
        // The transform writes to a separate buffer, so inputBlock still holds the ciphertext
        // afterwards, and that is what the next block has to be chained with.
        decypherOneBlock(inputBlock.data(), outputBlock.data());
        if (chaining)
        {
            for (uint32_t i = 0; i < blockSize; ++i)
                outputBlock[i] ^= chainBlock[i];
            chainBlock = inputBlock;
        }
    }
    if (emit)
        outputQueue.insert(outputQueue.end(), outputBlock.begin(), outputBlock.end());
}

// Bytes that do not fit stay queued in order, so the caller can fetch them with further calls.
// Without a buffer nothing is removed and the count is 0.
uint32_t BlockCipherWithChaining::handOut(uint32_t outputCapacity, uint8_t* output)
{
    if (output == nullptr || outputCapacity == 0)
        return 0;
    const size_t count = std::min<size_t>(outputQueue.size(), outputCapacity);
    std::copy_n(outputQueue.begin(), count, output);
    outputQueue.erase(outputQueue.begin(), outputQueue.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<uint32_t>(count);
}

int BlockCipherWithChaining::fail(const char* text, uint32_t* outputLength)
{
    lastError = text;
    if (outputLength != nullptr)
        *outputLength = 0;
    return 0;
}

int BlockCipherWithChaining::update(const uint8_t* input, uint32_t inputLength, uint32_t outputCapacity,
    uint8_t* output, uint32_t* outputLength)
{
    if (!initialised)
        return fail("The cipher is not initialised.", outputLength);
    if (input != nullptr && inputLength > 0)
    {
        // Blocks run as they complete, so the queue never holds more than one block and a byte.
        const uint32_t holdBack = padding ? blockSize + 1 : blockSize;
        // Each pass tops the queue up to holdBack at most. With padding and 8-byte blocks, 20
        // bytes go in as 9, 8 and 3: two blocks run and 4 bytes wait. After 16 bytes a whole block
        // waits, since only a ninth byte would prove that it is not the last.
        for (uint32_t at = 0; at < inputLength;)
        {
            const uint32_t room = holdBack - static_cast<uint32_t>(inputQueue.size());
            const uint32_t piece = std::min(room, inputLength - at);
            inputQueue.insert(inputQueue.end(), input + at, input + at + piece);
            at += piece;
            if (inputQueue.size() >= holdBack)
                processBlock(true);
        }
    }
    const uint32_t taken = handOut(outputCapacity, output);
    if (outputLength != nullptr)
        *outputLength = taken;
    return 1;
}

// Can be called again to drain output that did not fit; finished keeps the padding step from
// running twice.
int BlockCipherWithChaining::finalize(uint32_t outputCapacity, uint8_t* output, uint32_t* outputLength)
{
    if (!initialised)
        return fail("The cipher is not initialised.", outputLength);
    if (!padding)
    {
        // Without padding, update has already run every full block, so anything left is a partial
        // one: 20 bytes in 8-byte blocks leave 4 and fail.
        if (!inputQueue.empty())
            return fail("Data not exact multiple of block size (and no padding enabled).", outputLength);
    }
    else if (!finished)
    {
        if (mode == kDecipher)
        {
            // Whole-block ciphertext leaves exactly one block here. Empty input leaves 0 bytes and
            // 12 bytes leave 4, so both fail.
            if (inputQueue.size() != blockSize)
                return fail("Software bug", outputLength);
            // The block is not emitted yet because its padding has to come off first: a last byte
            // of 3 in an 8-byte block queues 5 bytes. A value above blockSize would move the end
            // of the range before the start of the block.
            processBlock(false);
            const uint8_t pad = outputBlock[blockSize - 1];
            if (pad > blockSize)
                return fail("Invalid padding", outputLength);
            outputQueue.insert(outputQueue.end(), outputBlock.begin(), outputBlock.end() - pad);
        }
        else
        {
            // The pad is 1 to blockSize bytes, never 0. With 8-byte blocks, 4 waiting bytes get 4
            // more, while a full waiting block gets 8 and so makes two blocks.
            const auto pad = static_cast<uint8_t>(blockSize - inputQueue.size() % blockSize);
            inputQueue.insert(inputQueue.end(), pad, pad);
            while (!inputQueue.empty())
                processBlock(true);
        }
        finished = true;
    }
    const uint32_t taken = handOut(outputCapacity, output);
    if (outputLength != nullptr)
        *outputLength = taken;
    return 1;
}

void BlockCipherWithChaining::getLastError(char* buffer, uint32_t bufferSize)
{
    copyCipherError(lastError.data(), lastError.size(), buffer, bufferSize);
}

Loopback::Loopback() : BlockCipherWithChaining(8) {}

// With an IV, the enciphered output is therefore a running XOR: the second block comes out as IV ^
// first ^ second.
void Loopback::encypherOneBlock(const uint8_t* input, uint8_t* output)
{
    std::memcpy(output, input, blockSize);
}

void Loopback::decypherOneBlock(const uint8_t* input, uint8_t* output)
{
    std::memcpy(output, input, blockSize);
}
