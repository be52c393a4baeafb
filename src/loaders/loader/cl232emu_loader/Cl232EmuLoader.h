#pragma once

#include "loaders/loader/LoaderMailbox.h"
#include "loaders/loader/cl232_protocol/Cl232Sequence.h"

#include <cstdint>
#include <string>
#include <vector>

// One stage of a programming job on a device whose RAM runs the CL232 flash kernel, reached through a
// debug probe: Cl232Sequence's steps over the mailbox transport (LoaderMailbox), so that the commands travel
// through a mailbox in the device's RAM and, with a kernel program buffer, each block goes straight into RAM
// through the probe, announced by one short command. Steps by mode: ping, program buffer info, then
// identification and unlock ("sbl", "bl"), flash API and erase ("mbl", "bl"), and program. Every step
// runs on the network adapter's io_context and starts the next from its handler; the run ends in exactly
// one final report.
class Cl232EmuLoader final : public Cl232Sequence
{
public:
    Cl232EmuLoader();
    ~Cl232EmuLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

private:
    bool applySettings(const std::string& value);

    void stepProgramBufInfo();

    LoaderMailbox& mMailbox;
    // "emubuf": the two stepped mailbox word addresses [host-to-target, target-to-host].
    std::vector<std::uint32_t> mMailboxNumbers;
};
