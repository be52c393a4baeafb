#pragma once

#include "emu/EmuAdapterHandle.h"
#include "loaders/loader/LoaderFields.h"
#include "loaders/loader/LoaderRun.h"
#include "torvex/targets/ChipDef.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What the two loaders that place a flasher in RAM through a debug probe share: their parameters, the
// flasher cut into blocks of 32 bytes, a start that posts the whole probe sequence as one handler, and
// the probe calls with their error texts. The sequence calls the probe synchronously; a cancel only lets
// go of the network adapter and the I/O context, it never interrupts the sequence.
class EmuKernelLoader : public LoaderRun
{
public:
    using Blocks = std::map<std::uint32_t, std::vector<std::uint8_t>>;

    bool setParameter(const std::string& name, const std::string& value) override;
    void start(ProgressCallback callback) override;

protected:
    explicit EmuKernelLoader(const std::string& className);
    ~EmuKernelLoader() override;

    // The loader's own members of the "settings" section; false refuses the parameter (message set).
    virtual bool readSettings(const LoaderFields& settings) = 0;
    // The probe sequence; runs on the I/O context with an emulator port present.
    virtual void runSequence() = 0;

    // The image's blocks and entry; "Unable to process binary data" when it cannot be cut.
    bool takeBlocks(const boost::shared_ptr<ProgData>& image);

    // A parameter of the target script; the result text is dropped.
    bool setScript(const std::string& key, const std::string& value);
    // The script's answer for `key`; empty when it gives none.
    std::string ask(const std::string& key);
    // The port's description of its last error (empty when there is none).
    std::string probeDescription();
    // `text`, then a blank and the port's description when there is one.
    std::string withProbeError(const std::string& text);

    // Writes every block in ascending address order, each as `unitsOf` makes it, reporting the progress
    // and SomeMemoryProgrammed after each write; false at the first failed write.
    bool writeBlocks(const std::function<std::vector<unsigned short>(const std::vector<std::uint8_t>&)>& unitsOf);
    // The final report of a flasher that runs.
    void completed();

    ChipDef mChip;
    Blocks mBlocks;
    std::uint32_t mEntry = 0;
    EmuAdapterHandle mPort;
};
