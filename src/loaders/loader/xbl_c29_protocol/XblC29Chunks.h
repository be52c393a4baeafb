#pragma once

#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Preparation.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The commands of secure provisioning both XBL-C29 loaders send once a payload chunk is in the HSM
// runtime's buffer, and what they make of the replies.
namespace xblc29 {

// The three chunk sequences of `payload` are there and of one length.
bool payloadReady(const Payload& payload);

// The command that has the HSM runtime take chunk `chunk` from `buffer`, the report before it and its
// no-response text.
struct ChunkCommand
{
    Words words;
    std::uint16_t subCode;
    std::string announcement;
    const char* noResponse;
};
// Nothing for a chunk of no known type.
std::optional<ChunkCommand> chunkCommand(const Payload& payload, std::size_t chunk, std::uint32_t buffer);

// The reply to a chunk command or the verification `subCode`: its own invalid and failed texts, or nothing.
std::optional<std::string> chunkCommandFailure(const Words& reply, std::uint16_t subCode);

// After data chunk `next - 1`: another data chunk follows, so the verification waits.
bool dataChunkFollows(const Payload& payload, std::size_t next);

} // namespace xblc29
