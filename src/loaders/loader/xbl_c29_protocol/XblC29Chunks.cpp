/*
 * Builds the request that has the HSM runtime take one prepared payload chunk, and turns the reply
 * into an error text or nothing. The chunk's type picks the sub-code, which travels in the
 * ChunkCommand so that the reply can be judged with the texts of the same operation. Nothing is
 * stored here. Chunk indexes are used unchecked, so payloadReady has to hold before a command is
 * asked for.
 */
#include "loaders/loader/xbl_c29_protocol/XblC29Chunks.h"

#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"

#include <boost/format.hpp>

#include <utility>

namespace xblc29 {

bool payloadReady(const Payload& payload)
{
    return !payload.chunks.empty() && payload.chunkTypes.size() == payload.chunks.size() &&
           payload.chunkNames.size() == payload.chunks.size();
}

std::optional<ChunkCommand> chunkCommand(const Payload& payload, std::size_t chunk, std::uint32_t buffer)
{
    // The length word holds 16 bits; the preparation refuses chunks above 65535 bytes, so the cast
    // drops nothing from them.
    const auto length = static_cast<std::uint16_t>(payload.chunks[chunk].size());
    const auto command = [&](std::uint16_t subCode, std::string announcement, const char* noResponse) {
        return ChunkCommand{chunkCommandWords(subCode, buffer, length), subCode, std::move(announcement), noResponse};
    };
    switch (payload.chunkTypes[chunk])
    {
    case Kinds::Certificate:
        return command(ProcessCertificate,
                       (boost::format("Processing certificate for %1%...") % payload.chunkNames[chunk]).str(),
                       "No response to certificate processing.");
    case Kinds::SecurityConfiguration:
        return command(ProgramSecurityConfig, "Programming security configuration (all CPUs)...",
                       "No response to security configuration programming.");
    case Kinds::Data:
        return command(ProgramData, (boost::format("Programming flash for %1%...") % payload.chunkNames[chunk]).str(),
                       "No response to data programming.");
    }
    return std::nullopt;
}

std::optional<std::string> chunkCommandFailure(const Words& reply, std::uint16_t subCode)
{
    switch (subCode)
    {
    case ProcessCertificate:
        return chunkReplyFailure(reply, subCode, "Invalid certificate processing response.",
                                 "Certificate processing failed");
    case ProgramData:
        return chunkReplyFailure(reply, subCode, "Invalid data programming response.", "Data programming failed");
    case Verify:
        return chunkReplyFailure(reply, subCode, "Invalid verification response.", "Verification failed");
    // Shares the default branch, so a sub-code without a case of its own is reported with the
    // security configuration texts.
    case ProgramSecurityConfig:
    default:
        return chunkReplyFailure(reply, subCode, "Invalid security configuration programming response.",
                                 "Security configuration programming failed");
    }
}

bool dataChunkFollows(const Payload& payload, std::size_t next)
{
    // The bound is tested first, so `next` may equal the chunk count: for Certificate, Data, Data
    // the result is true at 2 and false at 3.
    return next < payload.chunks.size() && payload.chunkTypes[next] == Kinds::Data;
}

} // namespace xblc29
