// Secure provisioning: the payload chunks go through the RAM buffer in segments, then the command of
// each chunk's type has the HSM runtime take it.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Chunks.h"
#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"
#include "loaders/loader/xbl_c29_loader/XblC29Replies.h"

#include <boost/format.hpp>

#include <algorithm>

namespace {

constexpr unsigned kSegmentTimeoutMs = 5000;
constexpr unsigned kChunkCommandTimeoutMs = 10000;

// A chunk command's failures: one link text for no response and for any other error.
loader::Failures failures(const char* noResponse)
{
    return {{noResponse, true}, {noResponse, true}};
}

} // namespace

void XblC29Loader::startSecureProvisioning()
{
    // Progress counts chunks from here on. After the blocks of an application it already stands at
    // 1.0, so it has to start again.
    mProgress = 0.0;
    if (!xblc29::payloadReady(mPayload))
    {
        fail("No payload configured.");
        return;
    }
    info("Starting secure provisioning...");
    loadNextChunkSegment(0, 0);
}

// Drives provisioning as a loop over replies, with the chunk index and the byte offset as its
// whole state. An offset at the chunk's end sends the chunk's command, and an index past the last
// chunk ends the run. An empty chunk thus gets its command without any segment.
void XblC29Loader::loadNextChunkSegment(std::size_t chunk, std::size_t offset)
{
    if (chunk >= mPayload.chunks.size())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        info("Secure provisioning completed successfully.");
        finish();
        return;
    }
    const std::vector<std::uint8_t>& bytes = mPayload.chunks[chunk];
    if (offset >= bytes.size())
    {
        sendChunkCommand(chunk);
        return;
    }
    // The last segment takes what is left: with room for 400 bytes, a chunk of 1000 goes out from
    // offsets 0, 400 and 800, the last with 200 bytes.
    const std::size_t count = std::min(bytes.size() - offset, xblc29::segmentBytes(mPacketLength));
    const std::size_t next = offset + count;
    const char* const noResponse = "No response to chunk segment load.";
    sendRequest(xblc29::chunkSegmentWords(mParams.hsmRtBufAddr, bytes, offset, count), kSegmentTimeoutMs,
                {noResponse, true, noResponse, true},
                [this, chunk, next](const Words& reply) { onChunkSegmentResponse(reply, chunk, next); });
}

// The reply holds the command code, an address in two words and a status, where 0 means success.
// The next offset is used only after that status, so a segment is never sent before the one ahead
// of it is confirmed.
void XblC29Loader::onChunkSegmentResponse(const Words& reply, std::size_t chunk, std::size_t nextOffset)
{
    if (reply.size() < 4 || reply[0] != xblc29::ProgramBlock + xblc29::kReplyOffset)
    {
        fail("Invalid chunk segment load response.");
        return;
    }
    if (reply[3] != 0)
    {
        fail((boost::format("Chunk segment load error at 0x%x: %d") % xblc29::join(reply[1], reply[2]) % reply[3])
                 .str());
        return;
    }
    loadNextChunkSegment(chunk, nextOffset);
}

void XblC29Loader::sendChunkCommand(std::size_t chunk)
{
    auto command = xblc29::chunkCommand(mPayload, chunk, mParams.hsmRtBufAddr);
    if (!command)
    {
        fail("No payload configured.");
        return;
    }
    info(command->announcement);
    // Copied because the reply arrives after the local command is gone; the handler is chosen by
    // the code that was sent.
    const std::uint16_t subCode = command->subCode;
    sendRequest(std::move(command->words), kChunkCommandTimeoutMs, failures(command->noResponse),
                [this, chunk, subCode](const Words& reply) { onChunkCommandResponse(reply, chunk, subCode); });
}

void XblC29Loader::onChunkCommandResponse(const Words& reply, std::size_t chunk, std::uint16_t subCode)
{
    if (subCode == xblc29::ProcessCertificate)
        onCertificateResponse(reply, chunk);
    else if (subCode == xblc29::ProgramData)
        onDataResponse(reply, chunk);
    else
        onSecurityConfigResponse(reply, chunk);
}

// True means that the run has already been ended with fail(), so a caller has to return without
// sending anything more.
bool XblC29Loader::failsChunkReply(const Words& reply, std::uint16_t subCode)
{
    const auto failure = xblc29::chunkCommandFailure(reply, subCode);
    if (failure)
        fail(*failure);
    return failure.has_value();
}

// Called once the chunk's command has succeeded. The index starts at 0, so index 2 of 4 chunks
// gives 0.75.
void XblC29Loader::chunkDone(std::size_t chunk)
{
    mProgress = static_cast<double>(chunk + 1) / static_cast<double>(mPayload.chunks.size());
}

void XblC29Loader::onCertificateResponse(const Words& reply, std::size_t chunk)
{
    // Tested before the general check so that this reply gets the long explanation.
    if (xblc29::isCertificateRefusal(reply))
    {
        fail("Certificate processing failed: 1/65535. The certificate authenticated, but the HSM did not erase the "
             "CPU's flash for this image. An HS-SE device in SSU Mode 3 refuses every application image over UART "
             "this way. If the device is in SSU Mode 3, load the image over JTAG, or first return the device to SSU "
             "Mode 1 with a security-configuration-only container over UART; that container takes effect when the "
             "HSM (CPU-HSM / LINK2) is the seccfg update owner.");
        return;
    }
    if (failsChunkReply(reply, xblc29::ProcessCertificate))
        return;
    chunkDone(chunk);
    info("Certificate processed successfully.");
    loadNextChunkSegment(chunk + 1, 0);
}

// Consecutive data chunks are verified together. With a certificate, two data chunks and a
// configuration, the reply for index 1 loads index 2, and the reply for index 2 sends the
// verification, which then leads on to index 3.
void XblC29Loader::onDataResponse(const Words& reply, std::size_t chunk)
{
    if (failsChunkReply(reply, xblc29::ProgramData))
        return;
    chunkDone(chunk);
    // The reported address is the RAM buffer, the same for every chunk, so it does not show where
    // the data ends up.
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(mParams.hsmRtBufAddr),
                                                 mPayload.chunks[chunk].size()));
    const std::size_t next = chunk + 1;
    if (xblc29::dataChunkFollows(mPayload, next))
    {
        loadNextChunkSegment(next, 0);
        return;
    }
    info("Verifying integrity...");
    sendVerify(next);
}

void XblC29Loader::sendVerify(std::size_t nextChunk)
{
    sendRequest({xblc29::Extended, xblc29::Verify}, kChunkCommandTimeoutMs, failures("No response to verification."),
                [this, nextChunk](const Words& reply) { onVerifyResponse(reply, nextChunk); });
}

void XblC29Loader::onVerifyResponse(const Words& reply, std::size_t nextChunk)
{
    if (failsChunkReply(reply, xblc29::Verify))
        return;
    // The index may equal the number of chunks when data came last; the call then completes the
    // run.
    loadNextChunkSegment(nextChunk, 0);
}

// A configuration gets no separate verification: once its reply is accepted, the next chunk
// follows.
void XblC29Loader::onSecurityConfigResponse(const Words& reply, std::size_t chunk)
{
    if (failsChunkReply(reply, xblc29::ProgramSecurityConfig))
        return;
    chunkDone(chunk);
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(mParams.hsmRtBufAddr),
                                                 mPayload.chunks[chunk].size()));
    info("Security configuration programmed successfully.");
    loadNextChunkSegment(chunk + 1, 0);
}
