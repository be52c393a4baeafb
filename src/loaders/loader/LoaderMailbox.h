#pragma once

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderTransport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a probe loader's settings say of its mailbox: "emubuf", read with LoaderFields::mailbox.
struct MailboxSettings
{
    // The two numbers handed to the emulator serial adapter as its mailbox (setUp).
    std::vector<std::uint32_t> emulatorBuffer;
};

// The transport through a debug probe: the emulator serial adapter under the packet framing carries the
// units through a mailbox in the device's RAM, steered by parameter messages ({"param":"buffer", ...},
// {"param":"mode", ...}, {"param":"protocol", ...}); while it stands passive the loader writes whole blocks
// into the kernel's RAM buffers through the probe itself, whose handle the engine hands over as the
// parameter "emu_adapter_ptr". The mailbox's numbers are read with LoaderFields::mailbox.
class LoaderMailbox final : public LoaderTransport
{
public:
    explicit LoaderMailbox(LoaderRun& run) : LoaderTransport(run) {}

    // "emu_adapter_ptr": the address of the engine's holder of the probe's handle, which is copied at once
    // and shared from then on. Another text is refused with the reason in `message`.
    bool takeEmulator(const std::string& value, std::string& message);
    const EmuAdapterHandle& emulator() const { return mEmulator; }

    // The adapter's parameter messages.
    static std::string bufferMessage(std::uint32_t address, std::uint32_t length);
    // "active" or "passive".
    static std::string modeMessage(const char* mode);
    // "stepped" or "continuous".
    static std::string protocolMessage(const char* protocol);

    // The set-up, from message `step` on (0: all of it): the mailbox's location from `numbers`, which must
    // be two (else the run fails with "Emulator buffer not configured." before anything is sent), the mode
    // "active", then the `extra` messages. A message refused, or whose put fails, fails the run with
    // "Unable to set parameter: " and its text; the cancel ends it as cancelled. Then `then`.
    void setUp(std::size_t step, const std::vector<std::uint32_t>& numbers, std::vector<std::string> extra,
               std::function<void()> then);
    // Leaves the mailbox passive, then `next`; a refusal or a failed put fails the run with `refused`.
    void goPassive(std::function<void()> next, const loader::Failure& refused);

    bool writesRam() const override { return true; }
    // Passive, the probe's write, active, then `next`. A cancel that arrives meanwhile ends the run before the
    // write or before the switch back, as that switch would end on the cancel.
    void writeRam(RamWrite write, std::function<void()> next) override;

private:
    void switchMode(const char* mode, std::function<void()> next, const RamWrite& write, const loader::Failure& failure);
    // The run's end on a cancel met between the mode switches of `write`.
    void endOnCancel(const RamWrite& write);
    bool writeProbe(std::uint32_t address, Units& units);

    EmuAdapterHandle mEmulator;
};
