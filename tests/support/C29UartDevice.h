#pragma once

#include "support/RaKernelLink.h"
#include "support/XblC29KernelModel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace emu_test {

// A C29 device behind a loopback TCP port, as a socket serial port reaches its UART: the boot ROM's UART
// loader echoes every byte of the flash kernel's download (`kernelBytes` of them, the boot ROM's raw mode);
// then the kernel runs and the model answers the XBL-C29 commands that arrive in RA frames. A connection
// that closes leaves the device as it was for the next one.
class C29UartDevice
{
public:
    explicit C29UartDevice(std::size_t kernelBytes);
    ~C29UartDevice();
    C29UartDevice(const C29UartDevice&) = delete;
    C29UartDevice& operator=(const C29UartDevice&) = delete;

    unsigned short port() const { return mPort; }
    XblC29KernelModel& model() { return mModel; }
    // What the boot ROM took of the kernel so far.
    std::vector<std::uint8_t> kernel();
    std::vector<RaKernelLink::Words> commands() { return mLink.commands(); }

private:
    void serve();
    // Takes the bytes of one read; false when the connection broke.
    bool take(int connection, const unsigned char* bytes, std::size_t count);

    const std::size_t mKernelBytes;
    XblC29KernelModel mModel;
    RaKernelLink mLink;
    std::mutex mMutex;
    std::vector<std::uint8_t> mKernel;
    int mListen = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace emu_test
