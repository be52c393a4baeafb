// Secure provisioning: each payload chunk goes into the HSM runtime buffer through the probe, then the
// command of its type has the HSM runtime take it.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"
#include "loaders/loader/xbl_c29_loader/XblC29Replies.h"

#include <boost/format.hpp>

namespace
{

constexpr unsigned kChunkCommandTimeoutMs = 10000;

// A chunk command ends the job on any error with its own text, as a link failure.
loader::Failures failures(const char* noResponse)
{
    return {{noResponse, true}, {noResponse, true}};
}

} // namespace

void XblEmuC29Loader::startSecureProvisioning()
{
    mProgress = 0.0;
    if (mPayload.chunks.empty() || mPayload.chunkTypes.size() != mPayload.chunks.size() ||
        mPayload.chunkNames.size() != mPayload.chunks.size())
    {
        fail("No payload configured.");
        return;
    }
    info("Starting secure provisioning...");
    loadPayloadChunk(0);
}

void XblEmuC29Loader::loadPayloadChunk(std::size_t chunk)
{
    if (chunk >= mPayload.chunks.size())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        info("Secure provisioning completed successfully.");
        endJob();
        return;
    }
    writeChunkToBuffer(chunk, [this, chunk] { sendChunkCommand(chunk); });
}

void XblEmuC29Loader::sendChunkCommand(std::size_t chunk)
{
    const auto length = static_cast<std::uint16_t>(mPayload.chunks[chunk].size());
    const auto words = [&](std::uint16_t subCode) {
        return Words{xblc29::Extended, subCode, xblc29::high(mParams.hsmRtBufAddr), xblc29::low(mParams.hsmRtBufAddr),
                     length};
    };
    switch (mPayload.chunkTypes[chunk])
    {
    case Certificate:
        info((boost::format("Processing certificate for %1%...") % mPayload.chunkNames[chunk]).str());
        sendCommand(words(xblc29::ProcessCertificate), kChunkCommandTimeoutMs,
                    failures("No response to certificate processing."),
                    [this, chunk](const Words& reply) { onCertificateProcessed(reply, chunk); });
        break;
    case Data:
        info((boost::format("Programming flash for %1%...") % mPayload.chunkNames[chunk]).str());
        sendCommand(words(xblc29::ProgramData), kChunkCommandTimeoutMs, failures("No response to data programming."),
                    [this, chunk](const Words& reply) { onPayloadDataProgrammed(reply, chunk); });
        break;
    case SecurityConfiguration:
        info("Programming security configuration (all CPUs)...");
        sendCommand(words(xblc29::ProgramSecurityConfig), kChunkCommandTimeoutMs,
                    failures("No response to security configuration programming."),
                    [this, chunk](const Words& reply) { onSecurityConfigurationProgrammed(reply, chunk); });
        break;
    default:
        fail("No payload configured.");
        break;
    }
}

void XblEmuC29Loader::chunkDone(std::size_t chunk)
{
    mProgress = static_cast<double>(chunk + 1) / static_cast<double>(mPayload.chunks.size());
}

void XblEmuC29Loader::onCertificateProcessed(const Words& reply, std::size_t chunk)
{
    if (reply.size() >= 4 && reply[0] == xblc29::kExtendedReply && reply[1] == xblc29::ProcessCertificate &&
        reply[2] == 1 && reply[3] == 0xFFFF)
    {
        fail("Certificate processing failed: 1/65535. The certificate authenticated, but the HSM did not erase the "
             "CPU's flash for this image.");
        return;
    }
    if (const auto failure = xblc29::chunkReplyFailure(reply, xblc29::ProcessCertificate,
                                                       "Invalid certificate processing response.",
                                                       "Certificate processing failed"))
    {
        fail(*failure);
        return;
    }
    chunkDone(chunk);
    info("Certificate processed successfully.");
    loadPayloadChunk(chunk + 1);
}

void XblEmuC29Loader::onPayloadDataProgrammed(const Words& reply, std::size_t chunk)
{
    if (const auto failure = xblc29::chunkReplyFailure(reply, xblc29::ProgramData, "Invalid data programming response.",
                                                       "Data programming failed"))
    {
        fail(*failure);
        return;
    }
    chunkDone(chunk);
    report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(mParams.hsmRtBufAddr),
                                                 mPayload.chunks[chunk].size()));
    const std::size_t next = chunk + 1;
    if (next < mPayload.chunks.size() && mPayload.chunkTypes[next] == Data)
    {
        loadPayloadChunk(next);
        return;
    }
    verifyIntegrity(next);
}

void XblEmuC29Loader::verifyIntegrity(std::size_t nextChunk)
{
    info("Verifying integrity...");
    sendCommand({xblc29::Extended, xblc29::Verify}, kChunkCommandTimeoutMs, failures("No response to verification."),
                [this, nextChunk](const Words& reply) { onIntegrityVerified(reply, nextChunk); });
}

void XblEmuC29Loader::onIntegrityVerified(const Words& reply, std::size_t nextChunk)
{
    if (const auto failure = xblc29::chunkReplyFailure(reply, xblc29::Verify, "Invalid verification response.",
                                                       "Verification failed"))
    {
        fail(*failure);
        return;
    }
    loadPayloadChunk(nextChunk);
}

void XblEmuC29Loader::onSecurityConfigurationProgrammed(const Words& reply, std::size_t chunk)
{
    if (const auto failure = xblc29::chunkReplyFailure(reply, xblc29::ProgramSecurityConfig,
                                                       "Invalid security configuration programming response.",
                                                       "Security configuration programming failed"))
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
