#pragma once

#include "loaders/loader/boot_rom_loader/BootRomLoader.h"

#include <cstdint>
#include <string>
#include <vector>

// Hands a program to a C2000 boot ROM in its SCI boot mode: the packet adapter finds the line rate with the
// ROM's autobaud exchange, then the image goes out as a TI boot table (or, for the 240x family, a plain word
// stream) in chunks whose echo must come back byte for byte. In post-bootstrap mode a stage already running
// on the device takes the stream without the reset prompt and the autobaud exchange.
class TiC2000SciLoader : public BootRomLoader
{
public:
    TiC2000SciLoader();

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

    const std::vector<std::uint8_t>& bootBytes() const { return mBoot; }

    // The 240x stream: bottom address, word count, then every word from bottom to top, low byte first.
    // False when the image spans more words than the 16-bit count can announce.
    static bool build240xStream(const ProgData& image, std::vector<std::uint8_t>& bytes);

private:
    bool setSettings(const std::string& value);

    void configureFirstBurst();
    void setAutobaud();
    void setBaudRate();
    void stream(std::size_t offset);
    void echoArrived(const boost::shared_ptr<NetDataUnit>& unit, std::size_t offset, std::size_t length);
    void sendBurstSize(std::uint32_t size, std::function<void()> next);

    std::vector<std::uint8_t> mBoot;
    std::int32_t mBaudRate = 9600;
    std::uint32_t mAutobaudSpacingMs = 100;
    std::uint32_t mAutobaudTimeoutMs = 15000;
    bool mIs240x = false;
    int mAutobaudTxCode = 0x41;
    int mAutobaudRxCode = 0x41;
    std::uint32_t mMaxChunk = 512;
    std::uint32_t mBurstSize = 512;
    bool mPostBootstrap = false;
};
