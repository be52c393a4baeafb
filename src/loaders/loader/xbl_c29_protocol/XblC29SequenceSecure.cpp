// Secure provisioning: each payload chunk goes into the HSM runtime's buffer, in segments over the link or
// through the probe, then the command of its type has the HSM runtime take it.
#include "loaders/loader/xbl_c29_protocol/XblC29Sequence.h"

#include "loaders/loader/xbl_c29_protocol/XblC29Chunks.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Commands.h"
#include "loaders/loader/xbl_c29_protocol/XblC29Replies.h"

#include <boost/format.hpp>

#include <algorithm>

namespace
{

// Applies to each segment, not to a whole chunk.
constexpr unsigned kSegmentTimeoutMs = 5000;
// Applies to the command that follows a loaded chunk and to the integrity check.
constexpr unsigned kChunkCommandTimeoutMs = 10000;

// A chunk command ends the job on any error with its own text, as a link failure: a cancel of its put too,
// where the run reports that cancel at all.
loader::Failures failures(const char* noResponse)
{
    return {{noResponse, true}, {noResponse, true}, true};
}

} // namespace

void XblC29Sequence::startSecureProvisioning()
{
    // Blocks programmed earlier in the same run may have left the progress at 1.0, and from here
    // on it counts chunks.
    mProgress = 0.0;
    if (!xblc29::payloadReady(mPayload))
    {
        fail("No payload configured.");
        return;
    }
    info("Starting secure provisioning...");
    loadChunk(0);
}

// Head of the chunk loop: the reply handlers call it with the next index once a chunk is accepted,
// and the index past the last chunk ends the job. Chunks are therefore handled strictly in payload
// order.
void XblC29Sequence::loadChunk(std::size_t chunk)
{
    if (chunk >= mPayload.chunks.size())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        info("Secure provisioning completed successfully.");
        endJob();
        return;
    }
    // A transport that writes RAM fills the buffer itself and then runs the continuation.
    // Otherwise the chunk goes out as segments. Both ways end in sendChunkCommand.
    if (transport().writesRam())
        writeChunkToBuffer(chunk, [this, chunk] { sendChunkCommand(chunk); });
    else
        loadChunkSegment(chunk, 0);
}

// Sends one segment and calls itself with the next offset after a good reply. If a segment held
// 400 bytes, a chunk of 1000 would go out from offsets 0, 400 and 800, the last with 200 bytes,
// and offset 1000 would then send the chunk's command. An empty chunk sends no segment.
void XblC29Sequence::loadChunkSegment(std::size_t chunk, std::size_t offset)
{
    const std::vector<std::uint8_t>& bytes = mPayload.chunks[chunk];
    if (offset >= bytes.size())
    {
        sendChunkCommand(chunk);
        return;
    }
    // The segment size has to be above zero, or the offset would never advance.
    const std::size_t count = std::min(bytes.size() - offset, xblc29::segmentBytes(mPacketLength));
    const std::size_t next = offset + count;
    sendCommand(xblc29::chunkSegmentWords(parameters().hsmRtBufAddr, bytes, offset, count), kSegmentTimeoutMs,
                failures("No response to chunk segment load."),
                [this, chunk, next](const Words& reply)
                {
                    // Segments are answered as ProgramBlock replies. Four words are needed because
                    // the address in words 1 and 2 and the status in word 3 are read below; a
                    // status of zero means success.
                    if (reply.size() < 4 || reply[0] != xblc29::ProgramBlock + xblc29::kReplyOffset)
                    {
                        fail("Invalid chunk segment load response.");
                        return;
                    }
                    if (reply[3] != 0)
                    {
                        fail((boost::format("Chunk segment load error at 0x%x: %d") %
                              xblc29::join(reply[1], reply[2]) % reply[3])
                                 .str());
                        return;
                    }
                    loadChunkSegment(chunk, next);
                });
}

void XblC29Sequence::sendChunkCommand(std::size_t chunk)
{
    // Yields the words, the texts and the sub-code that belong to the chunk's type, or nothing,
    // which ends the run.
    auto command = xblc29::chunkCommand(mPayload, chunk, parameters().hsmRtBufAddr);
    if (!command)
    {
        fail("No payload configured.");
        return;
    }
    info(command->announcement);
    // Copied out because the handler needs it after this function, and command with it, is gone.
    const std::uint16_t subCode = command->subCode;
    sendCommand(std::move(command->words), kChunkCommandTimeoutMs, failures(command->noResponse),
                [this, chunk, subCode](const Words& reply) { onChunkCommandResponse(reply, chunk, subCode); });
}

// Sorts replies by the sub-code that was sent. Whatever is neither a certificate nor data is
// checked as a security configuration.
void XblC29Sequence::onChunkCommandResponse(const Words& reply, std::size_t chunk, std::uint16_t subCode)
{
    if (subCode == xblc29::ProcessCertificate)
    {
        onCertificateProcessed(reply, chunk);
    }
    else if (subCode == xblc29::ProgramData)
    {
        onPayloadDataProgrammed(reply, chunk);
    }
    else if (!failsChunkReply(reply, xblc29::ProgramSecurityConfig))
    {
        // Called before the report so that mProgress already counts this chunk when the event goes
        // out.
        chunkDone(chunk);
        report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(parameters().hsmRtBufAddr),
                                                     mPayload.chunks[chunk].size()));
        info("Security configuration programmed successfully.");
        loadChunk(chunk + 1);
    }
}

// Returns true when the reply was bad, and has then already called fail, so a caller must simply
// return without reporting or sending anything more.
bool XblC29Sequence::failsChunkReply(const Words& reply, std::uint16_t subCode)
{
    const auto failure = xblc29::chunkCommandFailure(reply, subCode);
    if (failure)
        fail(*failure);
    return failure.has_value();
}

void XblC29Sequence::chunkDone(std::size_t chunk)
{
    // The index is zero-based, hence the + 1: chunk 1 of 4 gives 2 / 4 = 0.5.
    mProgress = static_cast<double>(chunk + 1) / static_cast<double>(mPayload.chunks.size());
}

void XblC29Sequence::onCertificateProcessed(const Words& reply, std::size_t chunk)
{
    // Tested ahead of the general check so that a refusal ends the run with the text from mRules.
    if (xblc29::isCertificateRefusal(reply))
    {
        fail(mRules.certificateRefusal);
        return;
    }
    if (failsChunkReply(reply, xblc29::ProcessCertificate))
        return;
    chunkDone(chunk);
    info("Certificate processed successfully.");
    loadChunk(chunk + 1);
}

void XblC29Sequence::onPayloadDataProgrammed(const Words& reply, std::size_t chunk)
{
    if (failsChunkReply(reply, xblc29::ProgramData))
        return;
    chunkDone(chunk);
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(parameters().hsmRtBufAddr),
                                                 mPayload.chunks[chunk].size()));
    // Integrity is verified once per row of data chunks, not after each one. If chunks 2 and 3 are
    // data and 4 is not, chunk 2 leads directly to loadChunk(3), and chunk 3 leads to
    // verifyIntegrity(4).
    const std::size_t next = chunk + 1;
    if (xblc29::dataChunkFollows(mPayload, next))
    {
        loadChunk(next);
        return;
    }
    verifyIntegrity(next);
}

// nextChunk may lie one past the last chunk; loadChunk then ends the job once the check has
// passed.
void XblC29Sequence::verifyIntegrity(std::size_t nextChunk)
{
    info("Verifying integrity...");
    sendCommand({xblc29::Extended, xblc29::Verify}, kChunkCommandTimeoutMs, failures("No response to verification."),
                [this, nextChunk](const Words& reply)
                {
                    if (failsChunkReply(reply, xblc29::Verify))
                        return;
                    loadChunk(nextChunk);
                });
}
