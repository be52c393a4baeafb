#pragma once

#include "loaders/loader/boot_rom_loader/BootRomLoader.h"
#include "torvex/targets/ChipDef.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Hands a certified kernel (its certificate block, then the program it covers) to the UART loader of a C29
// boot ROM: sets the line rate, switches the packet adapter into raw transmission, streams the bytes in
// chunks whose echo the packet adapter verifies, and switches raw transmission off again.
class TiC29UartLoader : public BootRomLoader
{
public:
    TiC29UartLoader();
    ~TiC29UartLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    // Builds the kernel bytes; the certificate range is taken out of `image`.
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

    const std::vector<std::uint8_t>& kernelBytes() const { return mKernel; }
    std::uint32_t baudRate() const { return mBaudRate; }
    std::uint32_t certificateAddress() const { return mCertAddress; }
    std::uint32_t certificateLength() const { return mCertLength; }

private:
    bool setChip(const std::string& value);
    bool setSettings(const std::string& value);

    void setBaudRate();
    void enterRawMode();
    void sendChunk(std::size_t offset);
    void chunkSent(const boost::system::error_code& code, const boost::shared_ptr<NetDataUnit>& unit,
                   std::size_t offset, std::size_t length);
    void leaveRawMode();

    ChipDef mChip;
    std::vector<std::uint8_t> mKernel;
    std::size_t mChunkSize = 512;
    std::uint32_t mBaudRate = 115200;
    std::uint32_t mCertAddress = 0;
    std::uint32_t mCertLength = 0;
    std::map<std::string, std::vector<std::uint32_t>> mCertifiedBlocks;
};
