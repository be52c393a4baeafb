#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The programming engine as its hosts see it. The engine library exports getInstance(), which hands out the
// one engine object of the process; hosts use nothing but these operations and never delete the object.
//
// Result codes: 0 success; -1 failure whose reason is the last-error text; -2 invalid password; -3 mode not
// supported; -4 feature not supported; -5 feature not implemented; -6 action not enabled; -7 invalid
// operation. getResultText turns a code into its text. Only -1 sets the last-error text.
//
// Feedback callbacks receive compact JSON arrays of {"key": ..., "val": ...} records, always on the engine's
// own event-loop thread, in the order the records were made. A callback must not throw and must not call
// disable().
//
// The operations are meant for one host thread at a time; requestCancel and stopAction may be called from
// any thread.
class Torvex
{
public:
    enum TorvexFeature_t : int32_t
    {
        FeatureProgramming = 0, // always present
        FeatureTiProbes = 1,    // TI debug probes can be used
    };

    using Feedback = std::function<void(const std::string&)>;

    // --- Settings ----------------------------------------------------------------------------------------
    virtual int32_t getSetting(const std::string& name, std::string& value) = 0;
    virtual int32_t setSetting(const std::string& name, const std::string& value) = 0;

    // --- Version and update check ------------------------------------------------------------------------
    virtual void getVersion(std::string& version) = 0;
    virtual int32_t getLatestVersion(std::string& version) = 0;
    virtual void startUpdateCheck() = 0;
    virtual int32_t setUpdateProxy(const std::string& proxyAddress, const std::string& password) = 0;
    virtual int32_t cancelUpdateCheck() = 0;

    // --- Lifecycle ---------------------------------------------------------------------------------------
    // mode 0 (interactive host) or 16 (tools); starts the engine thread that delivers feedback.
    virtual int32_t enable(int32_t mode, Feedback feedback) = 0;
    // Stops and joins the engine thread; call it from a host thread.
    virtual void disable() = 0;
    virtual void getFeatures(std::vector<TorvexFeature_t>& features) = 0;

    // --- Action sets, files and configurations -----------------------------------------------------------
    // 0 programming set, 1 GDB-server set; in mode 0 `catalogue` receives the catalogue JSON.
    virtual int32_t activate(int32_t actionSet, std::string& catalogue) = 0;
    virtual void getFileFilters(std::vector<std::string>& filters) = 0;
    virtual int32_t defineTargets(const std::string& functionName, const std::map<std::string, std::string>& arguments) = 0;
    virtual int32_t openFile(const std::string& path, const std::string& passphrase) = 0;
    // Target name to its options, from configuration names "target_option".
    virtual int32_t getConfigurations(std::map<std::string, std::vector<std::string>>& configurations) = 0;
    virtual int32_t getConfigurationTargets(std::string& json) = 0;
    // The CPU's flash region of the named chip: its first address and its length.
    virtual int32_t getDomainAddressRange(const std::string& chip, const std::string& cpu, uint32_t& start,
        uint32_t& length) = 0;
    virtual void reset() = 0;
    virtual int32_t saveAsRaz(const std::string& path, const std::string& passphrase) = 0;
    virtual int32_t setComInterface(const std::string& target, const std::string& option) = 0;
    virtual bool isActionEnabled(const std::string& action) = 0;
    // 0 serial, 1 JTAG, 2 CAN.
    virtual int32_t getInterfaceType(int32_t& type) = 0;

    // --- Form logic --------------------------------------------------------------------------------------
    virtual int32_t getFormLogicScript(std::string& form, std::string& fields, std::string& values) = 0;
    virtual int32_t reservedOperation1() = 0; // always -5
    virtual int32_t reservedOperation2() = 0; // always -5
    virtual int32_t runFormLogicFunction(const std::string& function, const std::string& input, std::string& output) = 0;
    virtual int32_t setSelection(const std::string& name, const std::string& value) = 0;

    // --- Ports -------------------------------------------------------------------------------------------
    virtual void getPorts(std::vector<std::string>& ports, bool& listingSupported) = 0;
    virtual int32_t getPortInfo(std::string& json) = 0;
    virtual int32_t requestCancel() = 0;
    virtual void setPort(const std::string& port) = 0;

    // --- Actions -----------------------------------------------------------------------------------------
    virtual int32_t prepareAction(const std::string& action, std::string& output) = 0;
    virtual int32_t performAction(Feedback feedback) = 0;
    virtual void cancelAction() = 0;
    virtual int32_t stopAction() = 0;
    // Failure class of the last prepareAction: 0 other, 1 port or probe open, 2 target script refused the
    // probe connection, 3 port text or its options.
    virtual int32_t getActionStatus() = 0;

    // --- GDB server parameters (TCP port; attach without halting) ----------------------------------------
    virtual int32_t setAuxValue1(uint16_t port) = 0;
    virtual int32_t setAuxValue2(bool nonIntrusive) = 0;
    virtual uint16_t getAuxValue1() = 0;
    virtual bool getAuxValue2() = 0;

    // --- Errors ------------------------------------------------------------------------------------------
    virtual std::string getLastError() = 0;
    virtual std::string getResultText(int32_t code) = 0;

    // 1 when the package's signature verifies against `key`, else 0 with the reason in `message`;
    // `isSigned` tells whether the package carries a signature.
    virtual int32_t verifyRazSignature(const std::string& path, const std::string& key, std::string& keySource,
        bool& isSigned, std::string& message) = 0;

    virtual ~Torvex() = default;
};

// Signature of the exported entry point, for hosts that resolve it with dlsym.
using TorvexGetInstance = Torvex* (*)();
