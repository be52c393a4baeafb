// The command stages after the set-up.
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

#include "loaders/loader/xbl_c29_loader/XblC29Commands.h"

#include <boost/format.hpp>

void XblEmuC29Loader::ping(unsigned timeoutMs, unsigned attempts)
{
    const std::string noReply =
        (boost::format("No response to ping. The flasher was downloaded but did not answer within %1% ms (%2% "
                       "attempts, %3% ms apart), so the device booted and accepted the download but the flasher did "
                       "not start or could not reply.") %
         10000 % 10 % 1000)
            .str();
    sendCommand({xblc29::Ping}, timeoutMs, {{noReply, true}, {"No response.", true}},
                [this](const Words& reply) { onPing(reply); }, attempts);
}

void XblEmuC29Loader::onPing(const Words& reply)
{
    if (reply.empty() || reply[0] != xblc29::Ping + xblc29::kReplyOffset)
    {
        fail("Invalid ping response.");
        return;
    }
    report(LoaderEvent::makeConnectionEstablished());
    // The stages that program the device are not part of this build; a job must not pass for programmed.
    fail("Programming through the debug probe is not available in this build.");
}
