// The driver operations of one core: each needs the driver instance and an entry point, prefers the newer
// entry where the driver offers two, and turns the driver's answer into a bool with the driver's message.
#include "kxemu/emu/ti_emu/GtiWrapper.h"

#include <algorithm>
#include <vector>

// Shared path of the operations whose entry takes only the handle and one number. The instance is
// tested before the entry, so missingText is used only when an instance exists but the driver
// lacks the entry.
bool GtiWrapper::callWithValue(gti::WithFlag entry, const char* missingText, std::int32_t value)
{
    if (!isReady())
        return false;
    if (!entry)
        return fail(missingText);
    return driverAnswer(entry(mTable->handle, value));
}

bool GtiWrapper::connect(bool flag)
{
    // Cleared first so that a code left by an earlier call is not taken for the outcome of this
    // attempt.
    mLastDriverErrorCode = 0;
    // GTI_CONNECT2 is used only when flag is set and the driver offers it. With flag set but no
    // GTI_CONNECT2, GTI_CONNECT is called with 1; with flag clear it is called with 0.
    const auto entry = flag && mTable->GTI_CONNECT2 ? mTable->GTI_CONNECT2 : mTable->GTI_CONNECT;
    return callWithValue(entry, "Connect function undefined.", flag);
}

void GtiWrapper::disconnect()
{
    // Does nothing without an instance or an entry, and drops the driver's answer. The handle
    // stays, so the instance still has to be ended by quit().
    if (mTable->handle && mTable->GTI_DISCONNECT)
        mTable->GTI_DISCONNECT(mTable->handle);
}

bool GtiWrapper::quit()
{
    if (!isReady())
        return false;
    if (!mTable->GTI_QUIT)
        return fail("Quit function undefined.");
    // The driver's message needs the instance, so it is read before the handle is dropped.
    const bool done = driverAnswer(mTable->GTI_QUIT(mTable->handle));
    // From here disconnect() and hasHardwareBreakpointSupport() see a null handle and make no
    // driver call.
    mTable->handle = nullptr;
    return done;
}

bool GtiWrapper::getStatus(int& value)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_STAT)
        return fail("The emulation driver is not initialized.");
    // The return value is the status itself, so it bypasses driverAnswer(), which would take any
    // nonzero status for an error. True therefore means only that the driver was asked; the caller
    // has to interpret the number.
    value = mTable->GTI_STAT(mTable->handle);
    return true;
}

bool GtiWrapper::readMemoryBlk(std::uint32_t address, std::uint32_t* values, std::uint16_t count, int access)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_READMEM_BLK && !mTable->GTI_READMEM_WITH_STAT)
        return fail("Memory read function undefined.");
    // The driver fills this buffer rather than the caller's array, so a read that fails part way
    // cannot leave half-written data in `values`.
    std::vector<std::uint32_t> buffer(count, 0);
    // data() of an empty vector may or may not be null; a count of 0 passes null explicitly.
    std::uint32_t* const passed = count ? buffer.data() : nullptr;
    const std::int32_t answer =
        mTable->GTI_READMEM_BLK
            ? mTable->GTI_READMEM_BLK(mTable->handle, address, 0, count, 0, 0, 0, access, passed)
            : mTable->GTI_READMEM_WITH_STAT(mTable->handle, address, 0, count, 0, 0, 0, access, passed, 0, 0);
    if (!driverAnswer(answer))
        return false;
    std::copy(buffer.begin(), buffer.end(), values);
    return true;
}

bool GtiWrapper::writeMemoryBlk(std::uint32_t address, const std::uint32_t* values, std::uint16_t count, int access)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_WRITEMEM_BLK && !mTable->GTI_WRITEMEM_WITH_STAT)
        return fail("Memory write function undefined.");
    // The driver entry takes a pointer to non-const data, so the caller's const values are copied
    // first. As in readMemoryBlk(), a count of 0 passes null.
    std::vector<std::uint32_t> buffer(values, values + count);
    std::uint32_t* const passed = count ? buffer.data() : nullptr;
    const std::int32_t answer =
        mTable->GTI_WRITEMEM_BLK
            ? mTable->GTI_WRITEMEM_BLK(mTable->handle, address, 0, count, 0, 0, 0, access, passed)
            : mTable->GTI_WRITEMEM_WITH_STAT(mTable->handle, address, 0, count, 0, 0, 0, access, passed, 0, 0);
    return driverAnswer(answer);
}

bool GtiWrapper::readRegister(std::uint32_t registerId, std::uint32_t& value)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_READREG)
        return fail("Register read function undefined.");
    // The driver writes into a local, and `value` changes only after a successful answer.
    std::uint32_t read = 0;
    if (!driverAnswer(mTable->GTI_READREG(mTable->handle, registerId, &read)))
        return false;
    value = read;
    return true;
}

bool GtiWrapper::writeRegister(std::uint32_t registerId, std::uint32_t value)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_WRITEREG)
        return fail("Register write function undefined.");
    // The entry takes the value by address, hence the local copy.
    std::uint32_t written = value;
    return driverAnswer(mTable->GTI_WRITEREG(mTable->handle, registerId, &written));
}

bool GtiWrapper::run(int runMode)
{
    // Without GTI_RUN_EX the call goes through callWithValue(), which also reports the case where
    // GTI_RUN is absent too.
    if (!mTable->GTI_RUN_EX)
        return callWithValue(mTable->GTI_RUN, "Run function undefined.", runMode);
    if (!isReady())
        return false;
    // Value-initialised, so every option is passed as zero.
    GtiRunOptions options{};
    return driverAnswer(mTable->GTI_RUN_EX(mTable->handle, runMode, &options));
}

bool GtiWrapper::step(int argument)
{
    return callWithValue(mTable->GTI_STEP, "Step function undefined.", argument);
}

bool GtiWrapper::halt(int argument)
{
    return callWithValue(mTable->GTI_HALT, "Halt function undefined.", argument);
}

bool GtiWrapper::reset(int resetType)
{
    // Both entries take the same arguments, so the choice needs no separate call path.
    const auto entry = mTable->GTI_RESET_EX ? mTable->GTI_RESET_EX : mTable->GTI_RESET;
    return callWithValue(entry, "Reset function undefined.", resetType);
}

bool GtiWrapper::blockReset(int mode)
{
    return callWithValue(mTable->GTI_BLOCK_RESET, "Block-reset function undefined.", mode);
}

bool GtiWrapper::setBreakpoint(std::uint32_t address, bool hardware)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_SETBP)
        return fail("Breakpoint set function undefined.");
    // A software breakpoint is passed as kind 0. clearBreakpoint() passes the same kind and
    // trailing argument, so both calls describe a breakpoint alike.
    return driverAnswer(mTable->GTI_SETBP(mTable->handle, address, hardware ? gti::kBreakpointKindHardware : 0, 1));
}

bool GtiWrapper::clearBreakpoint(std::uint32_t address, bool hardware)
{
    if (!isReady())
        return false;
    if (!mTable->GTI_CLEARBP)
        return fail("Breakpoint clear function undefined.");
    return driverAnswer(mTable->GTI_CLEARBP(mTable->handle, address, hardware ? gti::kBreakpointKindHardware : 0, 1));
}

bool GtiWrapper::hasHardwareBreakpointSupport()
{
    // The handle and the entries are tested before the driver is called. Both set and clear must
    // exist, and a count of zero or below means no support. The last error is not touched.
    return mTable->handle && mTable->GTI_SETBP && mTable->GTI_CLEARBP && mTable->GTI_NUM_HBP_TYPES &&
           mTable->GTI_NUM_HBP_TYPES(mTable->handle) > 0;
}
