#pragma once

#include "support/MailboxKernel.h"
#include "support/XblC29KernelModel.h"

#include <stdexcept>

namespace emu_test {

// The XBL-C29 flasher kernel behind the mailbox: the model answers each command and reads the RAM buffers
// the host wrote through the probe (a unit outside them reads as 0xFFFF).
class XblC29MailboxKernel : public MailboxKernel
{
public:
    XblC29MailboxKernel(Protocol protocol, std::uint32_t first, std::uint32_t second)
        : MailboxKernel(protocol, first, second), mModel([this](std::uint32_t address) { return ramWord(address); })
    {
        setScript([this](const Words& command) { return mModel.respond(command); });
    }

    XblC29KernelModel& model() { return mModel; }

private:
    // Called from the script, under the probe's lock.
    std::uint16_t ramWord(std::uint32_t address)
    {
        try
        {
            return word(address);
        }
        catch (const std::out_of_range&)
        {
            return 0xFFFF;
        }
    }

    XblC29KernelModel mModel;
};

} // namespace emu_test
