// Secure provisioning: each payload chunk goes into the HSM runtime buffer through the probe, then the
// command of its type has the HSM runtime take it.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Chunks.h"
#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"
#include "loaders/loader/xbl_c29_loader/XblC29Replies.h"

namespace
{

constexpr unsigned kChunkCommandTimeoutMs = 10000;

// A chunk command ends the job on any error with its own text, as a link failure: a cancel of its put too.
loader::Failures failures(const char* noResponse)
{
    return {{noResponse, true}, {noResponse, true}, true};
}

} // namespace

// Needs a ready payload before any chunk is touched; progress restarts at 0 because it counts
// chunks from here on.
void XblEmuC29Loader::startSecureProvisioning()
{
    mProgress = 0.0;
    if (!xblc29::payloadReady(mPayload))
    {
        fail("No payload configured.");
        return;
    }
    info("Starting secure provisioning...");
    loadPayloadChunk(0);
}

// Head of the chunk loop, which runs through callbacks: write the chunk, send its command, and let
// the reply handler call this again with the next index. The index one past the last chunk ends
// the job.
void XblEmuC29Loader::loadPayloadChunk(std::size_t chunk)
{
    if (chunk >= mPayload.chunks.size())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        info("Secure provisioning completed successfully.");
        endJob();
        return;
    }
    // The command must wait for this callback, which runs only after the data is written and the
    // kernel is back in active mode.
    writeChunkToBuffer(chunk, [this, chunk] { sendChunkCommand(chunk); });
}

void XblEmuC29Loader::sendChunkCommand(std::size_t chunk)
{
    auto command = xblc29::chunkCommand(mPayload, chunk, mParams.hsmRtBufAddr);
    // Prepared payloads carry only the known chunk types.
    if (!command)
        return;
    info(command->announcement);
    // Copied because the command object is local and gone by the time the reply arrives.
    const std::uint16_t subCode = command->subCode;
    sendCommand(std::move(command->words), kChunkCommandTimeoutMs, failures(command->noResponse),
                [this, chunk, subCode](const Words& reply) { onChunkCommandResponse(reply, chunk, subCode); });
}

// Any sub-code other than the first two is handled as security configuration, so a new chunk type
// needs its own branch here.
void XblEmuC29Loader::onChunkCommandResponse(const Words& reply, std::size_t chunk, std::uint16_t subCode)
{
    if (subCode == xblc29::ProcessCertificate)
        onCertificateProcessed(reply, chunk);
    else if (subCode == xblc29::ProgramData)
        onPayloadDataProgrammed(reply, chunk);
    else
        onSecurityConfigurationProgrammed(reply, chunk);
}

// Called only once the chunk's reply is accepted. The index starts at 0, so finishing chunk 1 of 4
// gives 2 / 4 = 0.5.
void XblEmuC29Loader::chunkDone(std::size_t chunk)
{
    mProgress = static_cast<double>(chunk + 1) / static_cast<double>(mPayload.chunks.size());
}

void XblEmuC29Loader::onCertificateProcessed(const Words& reply, std::size_t chunk)
{
    // Tested before the general check so that this one refusal gets its own explanation.
    if (xblc29::isCertificateRefusal(reply))
    {
        fail("Certificate processing failed: 1/65535. The certificate authenticated, but the HSM did not erase the "
             "CPU's flash for this image.");
        return;
    }
    if (const auto failure = xblc29::chunkCommandFailure(reply, xblc29::ProcessCertificate))
    {
        fail(*failure);
        return;
    }
    chunkDone(chunk);
    info("Certificate processed successfully.");
    loadPayloadChunk(chunk + 1);
}

// Verification runs once per run of data chunks, not per chunk. With certificate, data, data,
// configuration, chunk 1 goes straight on to chunk 2, and chunk 2 triggers the verification before
// chunk 3 is loaded.
void XblEmuC29Loader::onPayloadDataProgrammed(const Words& reply, std::size_t chunk)
{
    if (const auto failure = xblc29::chunkCommandFailure(reply, xblc29::ProgramData))
    {
        fail(*failure);
        return;
    }
    chunkDone(chunk);
    // The reported address is the HSM runtime buffer, so it is the same for every chunk.
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(mParams.hsmRtBufAddr),
                                                 mPayload.chunks[chunk].size()));
    const std::size_t next = chunk + 1;
    if (xblc29::dataChunkFollows(mPayload, next))
    {
        loadPayloadChunk(next);
        return;
    }
    verifyIntegrity(next);
}

// Carries nextChunk through the exchange so that loading can resume there. It may equal the chunk
// count, in which case loadPayloadChunk ends the job.
void XblEmuC29Loader::verifyIntegrity(std::size_t nextChunk)
{
    info("Verifying integrity...");
    sendCommand({xblc29::Extended, xblc29::Verify}, kChunkCommandTimeoutMs, failures("No response to verification."),
                [this, nextChunk](const Words& reply) { onIntegrityVerified(reply, nextChunk); });
}

void XblEmuC29Loader::onIntegrityVerified(const Words& reply, std::size_t nextChunk)
{
    if (const auto failure = xblc29::chunkCommandFailure(reply, xblc29::Verify))
    {
        fail(*failure);
        return;
    }
    loadPayloadChunk(nextChunk);
}

// No verification follows this kind of chunk; an accepted reply leads directly to the next one.
void XblEmuC29Loader::onSecurityConfigurationProgrammed(const Words& reply, std::size_t chunk)
{
    if (const auto failure = xblc29::chunkCommandFailure(reply, xblc29::ProgramSecurityConfig))
    {
        fail(*failure);
        return;
    }
    chunkDone(chunk);
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(mParams.hsmRtBufAddr),
                                                 mPayload.chunks[chunk].size()));
    info("Security configuration programmed successfully.");
    loadPayloadChunk(chunk + 1);
}
