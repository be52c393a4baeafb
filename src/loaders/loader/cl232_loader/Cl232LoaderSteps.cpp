// The job's steps, in the order a run takes them.
#include "loaders/loader/cl232_loader/Cl232Loader.h"

#include "loaders/loader/cl232_protocol/Cl232Reports.h"

// Sets the adapter to the first configured rate, without which nothing can be sent. ModeMbl then
// goes straight to the flash API step, so it skips ping, identification and unlock, and a second
// rate is not used.
void Cl232Loader::stepStartRate()
{
    if (mSettings.baudRates.empty())
    {
        fail("Unable to set baudrate.");
        return;
    }
    setRate(mSettings.baudRates[0], "Unable to set baudrate.", "Unable to set baudrate.", [this] {
        if (mSettings.mode == cl232::ModeMbl)
            stepFlashApi();
        else
            stepPing();
    });
}

// The connection is reported only once the ping reply has passed its check. A second configured
// rate adds the rate change before identification.
void Cl232Loader::stepPing()
{
    command({cl232::Ping}, [this](const Words& reply) {
        if (const auto failure = cl232::checkPing(reply))
        {
            fail(*failure);
            return;
        }
        report(LoaderEvent::makeConnectionEstablished());
        if (mSettings.baudRates.size() >= 2)
            stepBaudChange();
        else
            stepChipId();
    });
}

// The request and its reply still travel at the first rate; the adapter follows only after the
// kernel has agreed. If 115200 is asked for and 57600 granted, the adapter is set to 57600.
void Cl232Loader::stepBaudChange()
{
    command(cl232::baudRateRequest(mSettings.baudRates[1]), [this](const Words& reply) {
        std::uint32_t granted = 0;
        if (const auto failure = cl232::checkBaudRate(reply, granted))
        {
            fail(*failure);
            return;
        }
        // The kernel says which rate it switched to.
        setRate(granted, "Baudrate change request failed.", "Unable to set baudrate.", [this] { stepChipId(); });
    });
}

void Cl232Loader::stepChipId()
{
    command({cl232::GetChipId}, [this](const Words& reply) {
        std::string id, revision;
        if (const auto failure = cl232::checkChipId(reply, id, revision))
        {
            fail(*failure);
            return;
        }
        report(LoaderEvent::makeTargetIdentified(id, revision));
        stepSecurity();
    });
}

// The unlock request is built from the target access object, so a run without one must end here,
// before the pointer is dereferenced.
void Cl232Loader::stepSecurity()
{
    if (!mTargetAccess)
    {
        fail("Invalid target access configured.");
        return;
    }
    command(cl232::SecurityAccess,
            cl232::requestUnit(cl232::securityRequest(*mTargetAccess), mSettings.targetAddress),
            [this](const Words& reply) {
                if (const auto failure = cl232::checkSecurity(reply))
                {
                    fail(*failure);
                    return;
                }
                report(LoaderEvent::makeAccessAuthorized());
                // ModeSbl programs at once, with neither flash API query nor erase.
                if (mSettings.mode == cl232::ModeSbl)
                    stepProgram(mBlocks.begin());
                else
                    stepFlashApi();
            });
}

void Cl232Loader::stepFlashApi()
{
    command({cl232::GetFlashApi}, [this](const Words& reply) {
        std::string version;
        if (const auto failure = cl232::checkFlashApi(reply, version))
        {
            fail(*failure);
            return;
        }
        report(LoaderEvent::makeFlashApiIdentified(version));
        stepErase(0, mSectorMask);
    });
}

// Erases one sector per call, the reply starting the next. Bit 0 of `remaining` stands for
// `sector`, so both must move together. Mask 5 erases sector 0, goes on with sector 1 and mask 2,
// skips to sector 2 and mask 1, and ends with mask 0. An empty mask reports the erase as completed
// without a request.
void Cl232Loader::stepErase(unsigned sector, std::uint32_t remaining)
{
    if (remaining == 0)
    {
        report(LoaderEvent::makeFlashEraseCompleted());
        stepProgram(mBlocks.begin());
        return;
    }
    cl232::skipToNextSector(sector, remaining);
    // Captured after the skip, so the report and the next step start from the sector really
    // requested.
    command(cl232::eraseRequest(sector), [this, sector, remaining](const Words& reply) {
        if (const auto failure = cl232::checkErase(reply))
        {
            fail(*failure);
            return;
        }
        report(LoaderEvent::makeSomeFlashErased({cl232::erasedSectorTag(mChip, sector)}));
        stepErase(sector + 1, remaining >> 1);
    });
}

// Sends one block per call and goes on from its reply, so a single program request is under way at
// a time. The iterator is kept across replies: `mBlocks` must not change during the run. An empty
// image goes straight to stepFinish.
void Cl232Loader::stepProgram(BlockMap::const_iterator block)
{
    if (block == mBlocks.begin())
        mBlocksProgrammed = 0;
    if (block == mBlocks.end())
    {
        stepFinish();
        return;
    }
    const std::uint32_t address = block->first;
    // Kept for the reply, which is checked against the command and address that were sent.
    const cl232::Command code = cl232::programCommand(address);
    command(cl232::programRequest(address, block->second), [this, block, address, code](const Words& reply) {
        if (const auto failure = cl232::checkProgram(code, address, reply))
        {
            fail(*failure);
            return;
        }
        ++mBlocksProgrammed;
        // Set before the report, which carries mProgress: with 4 blocks the first reply reports
        // 0.25 and the last 1.0.
        mProgress = static_cast<double>(mBlocksProgrammed) / static_cast<double>(mBlocks.size());
        report(LoaderEvent::makeSomeMemoryProgrammed(static_cast<std::int32_t>(address), block->second.size()));
        stepProgram(std::next(block));
    });
}

// The completion report has to precede finish, since reports do nothing once the run has ended.
void Cl232Loader::stepFinish()
{
    report(LoaderEvent::makeMemoryProgrammingCompleted());
    // The kernel has no start command: the job is done once the image is written.
    finish(Completed, LoaderEvent::makeApplicationLaunched());
}
