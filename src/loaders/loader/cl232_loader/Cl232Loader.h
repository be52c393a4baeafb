#pragma once

#include "loaders/loader/LoaderRun.h"
#include "loaders/loader/cl232_protocol/Cl232Commands.h"
#include "loaders/loader/cl232_protocol/Cl232Parameters.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One stage of a programming job on a device that already runs the CL232 flash kernel over a serial
// link: the adapter's rate, ping, an optional faster rate, identification, unlock, flash API, erase and
// program, chosen by the mode. Every step runs on the network adapter's io_context and starts the next
// from its handler; the run ends in exactly one final report.
class Cl232Loader final : public LoaderRun
{
public:
    Cl232Loader();
    ~Cl232Loader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;
    // Cancels the adapter and makes sure the run reports its end: a request put just before the cancel
    // reaches the network layer after it and is dropped there without an answer.
    void cancel() override;

private:
    using Words = cl232::Words;
    using BlockMap = std::map<unsigned int, std::vector<std::uint8_t>>;

    // The final reports, with their communication-log lines.
    void fail(const std::string& text, bool link = false) override;
    void canceled() override;
    void command(cl232::Command command, const boost::shared_ptr<NetDataUnit>& request,
                 std::function<void(const Words&)> onReply);
    void command(const Words& words, std::function<void(const Words&)> onReply);
    // An adapter rate change; `failText` for every refusal but the cancel.
    void setRate(std::uint32_t rate, const char* failText, const char* refusedText, std::function<void()> next);

    void stepStartRate();
    void stepPing();
    void stepBaudChange();
    void stepChipId();
    void stepSecurity();
    void stepFlashApi();
    void stepErase(unsigned sector, std::uint32_t remaining);
    void stepProgram(BlockMap::const_iterator block);
    void stepFinish();

    boost::shared_ptr<TargetAccess> mTargetAccess;
    ChipDef mChip;
    BlockMap mBlocks;
    unsigned mBlocksProgrammed = 0;
    std::uint32_t mSectorMask = 0;
    cl232::Settings mSettings;
};
