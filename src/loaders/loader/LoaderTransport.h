#pragma once

#include "loaders/loader/LoaderExchange.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class LoaderRun;

// How a protocol's sequence reaches its kernel: the seam between the one sequence of a protocol and the
// plug-ins that run it. Both transports carry each request and its reply as units through the network
// adapter (LoaderRun::exchange); they differ in where a block goes. Over the link (LoaderLink) a block
// travels inside its program request. Through a debug probe (LoaderMailbox, LoaderMailbox.h) the units
// travel through a mailbox in the device's RAM that the emulator serial adapter serves, and a block can be
// written by the probe straight into a RAM buffer of the kernel, to be announced by a short request.
//
// A transport belongs to its run (LoaderRun::useTransport) and acts only on the run's I/O context.
class LoaderTransport
{
public:
    using Unit = loader::Unit;
    using Units = std::vector<std::uint16_t>;

    // A write into the device's RAM, the mailbox passive meanwhile.
    struct RamWrite
    {
        std::uint32_t address = 0;
        // Made once the mailbox is passive: one unit per 16-bit location; none fails the write with `written`.
        std::function<std::optional<Units>()> units;
        // Going passive refused or failed.
        loader::Failure passive;
        // The probe's write failed.
        loader::Failure written;
        // Coming back active refused or failed.
        loader::Failure active;
        // The cancel of either mode switch fails the run with its text, as any other error does; otherwise
        // the cancel ends the run as cancelled.
        bool cancelFails = false;
    };

    LoaderTransport(const LoaderTransport&) = delete;
    LoaderTransport& operator=(const LoaderTransport&) = delete;
    virtual ~LoaderTransport() = default;

    // Sends `request` and hands its reply to `onReply`, as LoaderRun::exchange does.
    void exchange(const Unit& request, const loader::ExchangeRules& rules,
                  std::function<void(const Unit& reply)> onReply);

    // Whether blocks can be written into the device's RAM (writeRam).
    virtual bool writesRam() const = 0;
    // Writes into the device's RAM, then `next`; every failure ends the run with the write's texts.
    virtual void writeRam(RamWrite write, std::function<void()> next) = 0;

protected:
    explicit LoaderTransport(LoaderRun& run) : mRun(run) {}

    LoaderRun& mRun;
};

// The link: requests and replies through the network adapter, every block inside its request.
class LoaderLink final : public LoaderTransport
{
public:
    explicit LoaderLink(LoaderRun& run) : LoaderTransport(run) {}

    bool writesRam() const override { return false; }
    // A link reaches no RAM: the run fails with the write's `written` text.
    void writeRam(RamWrite write, std::function<void()> next) override;
};
