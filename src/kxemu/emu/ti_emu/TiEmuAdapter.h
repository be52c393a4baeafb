#pragma once

#include "emu/EmuPort.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class GtiWrapper;
class TiEmuBoardFile;

namespace rapidxml {
template <class Ch>
class xml_node;
}

// A target reached through a TI XDS debug probe and TI's GTI drivers. The plug-in's process-wide state (its
// static parameters, the named configurations of config.xml and the channel listing) lives in the static
// members below and is shared by all adapters. No locks: the host sets parameters, lists channels and
// connects adapters from one thread at a time.
class TiEmuAdapter : public EmuAdapter
{
public:
    // One probe configuration.
    struct Config
    {
        std::string name;      // empty for the default configuration
        std::string boardFile; // the TI board-configuration file
        std::string settings;  // driver settings JSON: {"settings": [one object per access port]}
        std::string uscifDir;  // used with driversDir when both are set
        std::string driversDir;
    };

    explicit TiEmuAdapter(std::string channelName);
    ~TiEmuAdapter() override;

    bool run() override;
    bool runFree() override;
    bool halt() override;
    bool reset() override;
    bool step() override;
    bool readMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool writeMemory(unsigned int address, unsigned short* buffer, unsigned short count) override;
    bool readRegister(unsigned int number, unsigned int* value) override;
    bool writeRegister(unsigned int number, unsigned int value) override;
    bool setBreakpoint(unsigned int address, BreakpointType type) override;
    bool clearBreakpoint(unsigned int address, BreakpointType type) override;
    int getNumHardwareBreakpoints() override;
    int getOverflowBreakpoints() override;
    int getWatchpointCost(WatchpointType_t kind) override;
    bool setWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind) override;
    bool clearWatchpoint(unsigned int address, unsigned int length, WatchpointType_t kind) override;
    bool getWatchpointHit(WatchpointType_t& kind, unsigned int& address, unsigned int& pc, bool& pcValid) override;
    int getWatchpointComparators(bool& shared) override;
    bool getInfo(std::string key, std::string& value) override;
    bool setParameter(std::string key, std::string value, std::string& reply) override;
    int getState() override;
    int getErrorCode() override;
    void getErrorDescription(int code, std::string& text, int* detail) override;
    bool hasScript() override;
    bool connect(bool nonIntrusive) override;
    void disconnect() override;
    void destroy() override;

    const std::string& channelName() const { return mChannelName; }
    // The board file of the last "xds:" port; it outlives disconnect and is replaced by the next "xds:" connect.
    const std::shared_ptr<TiEmuBoardFile>& boardFile() const { return mBoard; }

    // False for a name it does not know; a known name is always taken, whatever its value.
    static bool setStaticParameter(const std::string& name, const std::string& value);
    // The names of config.xml's configurations, read again by every first call.
    static bool getFirstChannelName(std::string& name);
    static bool getNextChannelName(std::string& name);

    // Rebuilds mConfigMap and mDetectedPorts from the file; configurations accepted before a failure stay.
    static bool readConfig(const std::string& fileName);
    // The same from the file's text; `baseDirectory` is the directory that holds the file.
    static bool readConfigText(const std::string& text, const boost::filesystem::path& baseDirectory);
    // Applies the board, settings and rootdir elements that occur exactly once; false when one cannot be.
    static bool updateConfigParams(const rapidxml::xml_node<char>* params, Config& config,
                                   const boost::filesystem::path& baseDirectory);

    static std::string mUscifDir;
    static std::string mDriversDir;
    static std::string mCommonBinDir;
    static std::string mConfigFileName; // empty: no configuration file
    static boost::filesystem::path mDefaultRootDir;
    static Config mDefaultConfig;
    static std::map<std::string, Config> mConfigMap;
    static std::vector<std::string> mDetectedPorts; // mConfigMap's names in the file's order
    static int mPortIndex;
    static bool mXds110AutoUpdateEnabled;

private:
    bool fail(std::string text);
    // The configuration that the port text names; false with mLastError when it names none.
    bool chooseConfig(Config& config);
    bool chooseXdsConfig(const std::string& description, Config& config);
    bool chooseCustomConfig(const std::string& name, Config& config);
    // One core per access port of the configuration, each driver loaded and initialised.
    bool makeCores(const Config& config);
    // The core's failure to connect, with the two-wire hint where the probe may be wired for cJTAG.
    std::string connectFailureText(const GtiWrapper& core) const;

    // "Access port … is not configured" unless the selected access port has a core; empty when it has one.
    std::string accessPortProblem() const;
    // False with accessPortProblem() in mLastError unless the selected access port has a core.
    bool checkAccessPort();
    GtiWrapper& currentCore() { return *mCores[mCurrentAccessPort]; }
    // The core's answer: on false its error text becomes mLastError.
    bool coreAnswer(bool done);
    bool changeHardwareBreakpoint(unsigned int address, BreakpointType type, bool set);
    bool selectAccessPort(const std::string& value, std::string& reply);
    bool setBlockReset(const std::string& value, std::string& reply);

    std::string mChannelName;
    std::vector<std::unique_ptr<GtiWrapper>> mCores; // the position is the access port number
    std::vector<bool> mCoreConnected;
    bool mNonIntrusive = false;
    std::string mLastError; // never cleared by a success
    std::shared_ptr<TiEmuBoardFile> mBoard;
    std::string mProbeName; // the lower-case probe of the last "xds:" port
    std::uint16_t mCurrentAccessPort = 0;
    int mResetType = 0;
    int mBlockResetMode = -1; // -1: unset
};
