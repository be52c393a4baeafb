#pragma once

#include <string>
#include <vector>

// A pseudo-terminal standing in for a serial device: the adapter opens the slave by its path, the test
// drives the master. The test keeps its own slave descriptor open so that the master never reads EIO
// while the adapter has the slave closed. unplug() closes both ends, as pulling a USB adapter does.
class PtyDevice
{
public:
    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& path() const { return mPath; }
    int master() const { return mMaster; }

    // Writes all bytes into the master (what the adapter receives).
    void write(const std::string& bytes);
    // Reads from the master until `count` bytes came or the timeout passed.
    std::string read(std::size_t count, int timeoutMs);
    void unplug();

private:
    int mMaster = -1;
    int mSlave = -1;
    std::string mPath;
};

// The output of `stty -F <path> -a`.
std::string sttySettings(const std::string& path);
