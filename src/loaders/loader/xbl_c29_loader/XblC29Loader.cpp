// The run's frame: start.
#include "loaders/loader/xbl_c29_loader/XblC29Loader.h"

#include "loaders/loader/LoaderLogFormats.h"

// The run holds the I/O context until cancelled; a cancelled exchange ends it without a report, and the
// cancel's own lines go to the communication log.
XblC29Loader::XblC29Loader()
    : XblC29Sequence(
          "XblC29Loader", loaderLogFormat("XblC29Loader"),
          {.holdsIo = true, .exchangeCancelIsSilent = true, .logsCancel = true},
          {.eraseTimeoutMs = 1000,
           .programTimeoutMs = 5000,
           .unsupportedRevisionFails = true,
           .trimsLaunchReport = false,
           .certificateRefusal =
               "Certificate processing failed: 1/65535. The certificate authenticated, but the HSM did not erase the "
               "CPU's flash for this image. An HS-SE device in SSU Mode 3 refuses every application image over UART "
               "this way. If the device is in SSU Mode 3, load the image over JTAG, or first return the device to SSU "
               "Mode 1 with a security-configuration-only container over UART; that container takes effect when the "
               "HSM (CPU-HSM / LINK2) is the seccfg update owner."})
{
}

XblC29Loader::~XblC29Loader() = default;

void XblC29Loader::start(ProgressCallback callback)
{
    mProgress = 0.0;
    startRun(std::move(callback), [this] { setLinkParameter(0); });
}
