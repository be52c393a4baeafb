#pragma once

#include "loaders/loader/LoaderRun.h"
#include "target_access/TargetAccess.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The skeleton of a loader plug-in: the whole frame, the parameters and image preparation of the CL232
// loader, and a sequence of adapter parameter steps where a real loader would speak its kernel's protocol.
// Its one step sets the adapter's rate to 115200; the run then ends as done.
class TemplateLoader final : public LoaderRun
{
public:
    using ReplyHandler = std::function<void(const boost::system::error_code&, const boost::shared_ptr<NetDataUnit>&)>;

    TemplateLoader();
    ~TemplateLoader() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

    // One request and its reply within `timeoutMs`, on the adapter's io_context; the handler gets the reply
    // or the error once. The sequence of the skeleton does not use it; a loader built from it would send
    // through LoaderRun::exchange.
    void exchange(const boost::shared_ptr<NetDataUnit>& request, unsigned timeoutMs, ReplyHandler onReply);

    // Whether a run holds the adapter's io_context open.
    bool holdsWork() { return holdsIo(); }

private:
    // The adapter parameter message of step `index`; empty past the last step.
    static std::string stepMessage(int index);
    void runStep(int index);

    boost::shared_ptr<TargetAccess> mTargetAccess;
    [[maybe_unused]] unsigned char mSourceAddress = 0;
    [[maybe_unused]] unsigned char mTargetAddress = 1;
    ChipDef mChip;
    std::map<unsigned int, std::vector<std::uint8_t>> mBlocks;
    std::uint32_t mSectorMask = 0;
};
