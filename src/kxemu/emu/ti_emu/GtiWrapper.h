#pragma once

#include "kxemu/emu/ti_emu/GtiEntryPoints.h"
#include "utils/PluginLibrary.h"

#include <cstdint>
#include <memory>
#include <string>

// One GTI driver instance for one debug core: opens TI's support library and a probe driver library from
// the drivers directory, binds the GTI entry points by name and turns every driver call into a bool with a
// last-error text. Used by one thread at a time; no lock.
//
// Life: constructed → loadDriver → initDriver (handle present) → connect → disconnect → quit (handle
// null). The libraries stay loaded after destruction: other cores and the driver itself may still use them.
class GtiWrapper
{
public:
    using StatusCallback = void (*)(const char* text, int level, void* context);

    GtiWrapper(std::string uscifDirectory, std::string driversDirectory, std::string commonBinDirectory);
    GtiWrapper(const GtiWrapper&) = delete;
    GtiWrapper& operator=(const GtiWrapper&) = delete;
    virtual ~GtiWrapper();

    // Opens drivers/libprsc.so, then drivers/<fixed name>, and binds the entry points; false when a library
    // does not open or GTI_INIT_EX, GTI_GETERRSTR_EX3 or GTI_STAT is missing.
    bool loadDriver(const std::string& driverName);
    // Closes both libraries and forgets the entry points and the handle, which would dangle.
    void unloadDriver();
    // A name ending in ".so" is a file name already; any other becomes "lib" + name + ".so".
    static void fixDriverName(std::string& name);

    // Makes the driver instance of one core from the board file and the core's settings JSON; may let
    // an XDS110 update its firmware once when the driver asks for it and autoUpdate allows it.
    bool initDriver(const std::string& boardFile, const std::string& settings, bool autoUpdate);

    bool isReady();
    bool connect(bool flag);
    void disconnect();
    // Ends the driver instance; the handle is null afterwards even when the driver refuses.
    bool quit();

    bool getStatus(int& value);
    bool getStatusEx(std::string& text);
    bool getResetDescriptions(std::string& text);

    // A failed read leaves `values` untouched.
    bool readMemoryBlk(std::uint32_t address, std::uint32_t* values, std::uint16_t count, int access);
    bool writeMemoryBlk(std::uint32_t address, const std::uint32_t* values, std::uint16_t count, int access);
    bool readRegister(std::uint32_t registerId, std::uint32_t& value);
    bool writeRegister(std::uint32_t registerId, std::uint32_t value);

    bool run(int runMode);
    bool step(int argument);
    bool halt(int argument);
    bool reset(int resetType);
    bool blockReset(int mode);
    bool setBreakpoint(std::uint32_t address, bool hardware);
    bool clearBreakpoint(std::uint32_t address, bool hardware);
    bool hasHardwareBreakpointSupport();

    // The driver's report of its last error: the message, with the code and short text as outs.
    std::string readGtiError(int& code, std::string& shortText);
    std::string getGtiErrorString();

    // The word of a GTI_STAT_TYPE value, or "0x" and its hexadecimal digits.
    static std::string statTypeName(std::uint32_t value);

    // Process-wide: where status messages of long driver operations go.
    static void setStatusCallback(StatusCallback callback, void* context);
    // To the registered callback; without one to the log and standard error (standard output carries the
    // records of the programs that host this plug-in).
    static void reportStatus(const std::string& text, int level);

    const std::string& lastError() const { return mLastError; }
    int lastDriverErrorCode() const { return mLastDriverErrorCode; }
    const std::string& driversDirectory() const { return mDriversDirectory; }
    const std::string& uscifDirectory() const { return mUscifDirectory; }
    const std::string& commonBinDirectory() const { return mCommonBinDirectory; }

    static StatusCallback mStatusCallbackFcn;
    static void* mStatusCallbackContext;

private:
    void resolveSymbols();
    std::string getMissingSymbols() const;
    bool fail(std::string text);
    // The answer of one driver call: 0 is success; otherwise the driver's message becomes the last error.
    bool driverAnswer(std::int32_t answer);
    // One driver call of the form entry(handle, value), or missingText when the driver lacks the entry.
    bool callWithValue(gti::WithFlag entry, const char* missingText, std::int32_t value);
    bool updateFirmwareAndRetry(const std::string& boardFile, const std::string& settings);

    std::unique_ptr<GtiFunctionTable> mTable;
    std::string mLastError;
    PluginLibrary mDriverLibrary;
    PluginLibrary mSupportLibrary;
    std::string mUscifDirectory;
    std::string mDriversDirectory;
    std::string mCommonBinDirectory;
    int mLastDriverErrorCode = 0;
};
