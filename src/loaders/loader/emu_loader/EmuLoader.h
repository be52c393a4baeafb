#pragma once

#include "loaders/loader/emu_kernel_loader/EmuKernelLoader.h"

#include <array>
#include <cstdint>
#include <string>

// Starts a flasher in the RAM of a C28x device through a debug probe: halts and resets the CPU, writes the
// flasher (byte pairs, high byte first), points the program counter at the image's entry and runs it. With
// a target script the script prepares the device through its "mode" and "bootmode" parameters; without one
// the loader runs the device family's built-in init sequence ("settings" "init_sequence_id").
class EmuLoader final : public EmuKernelLoader
{
public:
    // The two 128-bit keys the "28004x" sequence writes, each as four 32-bit words.
    using ZoneKeys = std::array<std::uint32_t, 8>;

    EmuLoader();
    ~EmuLoader() override;

    // Refuses a segment of an odd number of bytes: its last byte could not be written.
    bool setProgData(boost::shared_ptr<ProgData> image) override;

    // The built-in sequences; their probe results are ignored, so each returns true.
    bool initSequence28004x();
    bool initSequence2837x();
    bool initSequence2805x();

private:
    bool readSettings(const LoaderFields& settings) override;
    void runSequence() override;

    // Probe access of the init sequences; results ignored (a failed read gives 0).
    void write16(std::uint32_t address, std::uint16_t value);
    void write32(std::uint32_t address, std::uint32_t value);
    std::uint16_t read16(std::uint32_t address);
    std::uint32_t read32(std::uint32_t address);
    // The start of the 16-unit block that the lowest `bits` bits of the selector word choose.
    std::uint32_t selectBlock(std::uint32_t selector, int bits, std::uint32_t base);
    void readBlock(std::uint32_t start);
    void readBlocksInterleaved(std::uint32_t first, std::uint32_t second);

    std::string mInitSequence;
    // Unprogrammed zone passwords read as all ones.
    ZoneKeys mZoneKeys{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                       0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
};
