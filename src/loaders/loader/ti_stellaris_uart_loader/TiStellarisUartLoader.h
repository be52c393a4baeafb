#pragma once

#include "loaders/loader/boot_rom_loader/BootRomLoader.h"
#include "torvex/targets/ChipDef.h"

#include <cstdint>
#include <string>
#include <vector>

// Programs a Stellaris device through the serial boot loader in its ROM and starts it: synchronises the
// line, pings, announces each run of the image with one download command and sends the run in send-data
// packets of at most 200 bytes, reading the boot loader's status after every command, then runs the image at
// its entry address. A run is contiguous data, together with data after it in the same flash page (its gap
// filled with 0xFF): the pages are the flash sectors of the chip definition, 1 KiB where it names none.
class TiStellarisUartLoader : public BootRomLoader
{
public:
    // A send-data packet. The first block of each contiguous run carries the run's download command.
    struct Block
    {
        std::uint32_t address = 0;
        std::vector<std::uint8_t> bytes;
        bool opensRun = false;
        std::uint32_t runAddress = 0;
        std::uint32_t runLength = 0;
    };

    TiStellarisUartLoader();

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    // Also forwards the lines of the network and packet layers to the loader's log handler.
    void setAdapter(std::unique_ptr<NetAdapter>& adapter) override;
    void start(ProgressCallback callback) override;

    const std::vector<Block>& blocks() const { return mBlocks; }
    std::uint32_t runAddress() const { return mRunAddress; }

private:
    using StatusHandler = UnitHandler;

    // Whether the flash page holding `last` also holds `next` (both addresses).
    bool sharePage(std::uint32_t last, std::uint32_t next) const;
    void setAutobaud();
    void setBaudRate();
    void ping();
    void sendBlock(std::size_t index);
    void sendData(std::size_t index);
    // A failed download or send-data exchange ends the job; true when the status was 0x40.
    bool statusAccepted(const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit);
    void downloadComplete();

    void requestWithStatusCheck(std::vector<unsigned char> command, StatusHandler handler);
    void log(int level, const std::string& text) const;
    boost::shared_ptr<NetDataUnit> commandUnit(std::vector<unsigned char> command) const;
    void logUnit(const boost::shared_ptr<NetDataUnit>& unit) const;

    ChipDef mChip;
    std::vector<Block> mBlocks;
    std::uint32_t mRunAddress = 0x20005000;
    std::size_t mBlockIndex = 0;
};
