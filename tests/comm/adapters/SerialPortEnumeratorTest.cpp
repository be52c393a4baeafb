/*
 * Checks that a directory scan reports serial ports by the full paths of their links, and that it
 * leaves a fresh list behind. A scratch directory filled with links to real pseudo-terminals takes
 * the place of the system directory, so the results don't depend on the machine. The lists start
 * with a stale entry, which has to be gone after the call whether it succeeds or fails. The last
 * test runs on the real directory and adapts to what it finds there.
 */
#include "comm/adapters/SerialPortEnumerator.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>

namespace {

namespace fs = boost::filesystem;

// A scratch directory that stands for /dev/serial/by-id.
class ByIdDirectory : public testing::Test
{
protected:
    void SetUp() override
    {
        // Each % becomes a random hex digit, so runs side by side get different directories.
        mRoot = fs::temp_directory_path() / fs::unique_path("tvx-serial-by-id-%%%%%%%%");
        fs::create_directories(mRoot);
    }
    void TearDown() override
    {
        for (int fd : mFds)
            ::close(fd);
        fs::remove_all(mRoot);
    }

    // A real pseudo-terminal and a by-id style link to its device.
    std::string linkPty(const std::string& linkName)
    {
        int master = -1, slave = -1;
        char device[256] = {};
        EXPECT_EQ(openpty(&master, &slave, device, nullptr, nullptr), 0);
        // Both ends stay open until TearDown, because the link would dangle once the
        // pseudo-terminal is gone.
        mFds.push_back(master);
        mFds.push_back(slave);
        const fs::path link = mRoot / linkName;
        fs::create_symlink(device, link);
        return device;
    }

    fs::path mRoot;
    std::vector<int> mFds;
};

TEST_F(ByIdDirectory, ListsTheLinksThemselvesWithFullPaths)
{
    const std::string deviceA = linkPty("usb-FTDI_FT232R_USB_UART_A1-if00-port0");
    linkPty("usb-TI_XDS110_L1100-if00");
    std::vector<std::string> ports{"old entry"};
    ASSERT_TRUE(SerialPortEnumerator::enumeratePorts(mRoot.string(), ports));
    // Directory order is unspecified, so the result is sorted before it is compared.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{mRoot.string() + "/usb-FTDI_FT232R_USB_UART_A1-if00-port0",
                         mRoot.string() + "/usb-TI_XDS110_L1100-if00"}));
    EXPECT_NE(ports[0], deviceA);
}

TEST_F(ByIdDirectory, EmptyDirectoryGivesTrueAndAnEmptyList)
{
    std::vector<std::string> ports{"old entry"};
    EXPECT_TRUE(SerialPortEnumerator::enumeratePorts(mRoot.string(), ports));
    EXPECT_TRUE(ports.empty());
}

TEST_F(ByIdDirectory, AbsentDirectoryGivesFalseAndAnEmptyList)
{
    std::vector<std::string> ports{"old entry"};
    EXPECT_FALSE(SerialPortEnumerator::enumeratePorts((mRoot / "absent").string(), ports));
    EXPECT_TRUE(ports.empty());
    // A file where the directory should be is no directory either.
    linkPty("port");
    EXPECT_FALSE(SerialPortEnumerator::enumeratePorts((mRoot / "port").string(), ports));
    EXPECT_TRUE(ports.empty());
}

TEST(SerialPortEnumerator, RealDeviceDirectoryWhateverTheMachineHas)
{
    std::vector<std::string> ports{"old entry"};
    const bool listed = SerialPortEnumerator::enumeratePorts(ports);
    EXPECT_EQ(listed, fs::is_directory("/dev/serial/by-id"));
    // A position of 0 from rfind means the path starts with the prefix; with no ports the loop
    // checks nothing.
    for (const auto& port : ports)
        EXPECT_EQ(port.rfind("/dev/serial/by-id/", 0), 0u) << port;
}

} // namespace
