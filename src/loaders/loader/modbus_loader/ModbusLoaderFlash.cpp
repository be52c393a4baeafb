// The flash steps: erase, program, verify and the broadcast start of the application.
#include "loaders/loader/modbus_loader/ModbusLoader.h"

#include "loaders/loader/LoaderSectorTag.h"
#include "loaders/loader/modbus_loader/ModbusXblPdu.h"
#include "loaders/loader/xbl_protocol/XblProtocol.h"

#include <boost/format.hpp>

namespace {

// Applies to one request at a time: a single sector, a single block or the verify.
constexpr unsigned kFlashTimeoutMs = 1000;

} // namespace

// Erases one sector per exchange, lowest first. Bit 0 of `remaining` always stands for `sector`,
// so both must move together. Mask 0x14 becomes 0x5 at sector 2; after that erase the step
// continues with 0x2 at sector 3, finds sector 4, and ends with 0. An empty mask goes straight on
// to programming.
void ModbusLoader::stepErase(std::uint64_t remaining, unsigned sector)
{
    if (remaining == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        stepProgram(mBlocks.begin(), 0);
        return;
    }
    // Ends because `remaining` has at least one bit set here.
    while (!(remaining & 1))
    {
        remaining >>= 1;
        ++sector;
    }
    exchange(xbl::eraseRequest(sector), kFlashTimeoutMs, {"No response to erase flash.", true, "No response.", true},
             [this, remaining, sector](const Words& reply)
             {
                 if (const auto failure = xbl::checkEraseReply(reply))
                 {
                     fail(*failure);
                     return;
                 }
                 report(LoaderEvent::makeSomeFlashErased({erasedSectorTag(mChip, sector)}));
                 stepErase(remaining >> 1, sector + 1);
             });
}

// Sends one block per exchange and moves on only when its reply is accepted. The iterator is
// carried through the handlers, so mBlocks must not change during a run. An empty map leads
// directly to the verify.
void ModbusLoader::stepProgram(BlockMap::const_iterator block, std::size_t index)
{
    if (block == mBlocks.end())
    {
        report(LoaderEvent::makeMemoryProgrammingCompleted());
        stepVerify();
        return;
    }
    // Counts the blocks already done: the third of four gives 2 / 4 = 0.5. The divisor is not 0,
    // since the end of the map was ruled out above.
    mProgress = static_cast<double>(index) / static_cast<double>(mBlocks.size());
    const std::uint32_t address = block->first;
    exchange(xbl::programRequest(address, block->second), kFlashTimeoutMs,
             {"No response to program flash.", true, "No response.", true},
             [this, block, index, address](const Words& reply)
             {
                 // The reply is the code, the address as high and low word, a status, and in the
                 // longer form one more error number.
                 if ((reply.size() != 4 && reply.size() != 5) || reply[0] != xbl::replyCode(xbl::ProgramFlash))
                 {
                     fail("Invalid program flash response.");
                     return;
                 }
                 // Widened before the shift; the words 0x0008 and 0x2000 give 0x82000.
                 const std::uint32_t replied = std::uint32_t{reply[1]} << 16 | reply[2];
                 // The status comes before the address comparison, so a flash error is reported
                 // with the address the device names.
                 if (reply[3] != 0)
                 {
                     fail(reply.size() == 4
                              ? (boost::format("Flash program error at 0x%x: %d") % replied % reply[3]).str()
                              : (boost::format("Flash program error at 0x%x: %d/%d") % replied % reply[3] % reply[4])
                                    .str());
                     return;
                 }
                 // Keeps a reply to some other block from being counted as success for this one.
                 if (replied != address)
                 {
                     fail((boost::format("Address out of sequence (got response to 0x%x instead of 0x%x).") % replied %
                           address)
                              .str());
                     return;
                 }
                 report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), block->second.size()));
                 stepProgram(std::next(block), index + 1);
             });
}

// The application is started only from the accepted reply, so a failed verify leaves it unstarted.
void ModbusLoader::stepVerify()
{
    exchange({xbl::RunStep, xbl::kRunStepVerify}, kFlashTimeoutMs,
             {"No response to reset step.", true, "No response.", true},
             [this](const Words& reply)
             {
                 if (const auto failure = xbl::checkVerifyReply(reply))
                 {
                     fail(*failure);
                     return;
                 }
                 report(LoaderEvent::makeImageVerified());
                 stepLaunch();
             });
}

// No unit answers a broadcast, so this uses a plain send instead of an exchange. Completion means
// that the request went out without an error, not that the device confirmed the start.
void ModbusLoader::stepLaunch()
{
    send(requestUnit(modbus_xbl::requestPdu(mFunctionCode, Words{xbl::RunStep, xbl::kRunStepReset}),
                     modbus_xbl::kBroadcastAddress),
         [this](const boost::system::error_code& code, const Unit&)
         {
             // Tested first, because an abort is itself an error code and would otherwise be
             // reported as a missing response.
             if (isAborted(code))
                 canceled();
             else if (code)
                 fail("No response.", true);
             else
                 finish(Completed, LoaderEvent::makeApplicationLaunched());
         });
}
