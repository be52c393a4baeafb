#pragma once

#include "loaders/loader/xbl_c29_protocol/XblC29Sequence.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// One stage of a programming job on a C29 device whose RAM runs the XBL flasher kernel, over a serial link:
// the link's set-up, the ping, a faster rate and the long program size, then XblC29Sequence's steps. The mode
// decides what the stage sends: the application image with its security configurations (app), the HSM
// runtime (hsmrt), key data (kp), or certificates, certified data and security configurations (cp).
class XblC29Loader final : public XblC29Sequence
{
public:
    // What the job's parameters set.
    struct Parameters : xblc29::LoaderParameters
    {
        std::vector<std::uint32_t> baudRates;
        std::int32_t runMode = 0;
        std::int32_t pingSpacingMs = 250;
        std::int32_t pingWindowMs = 10000;
        std::uint32_t kernelSwrv = 0;
    };

    XblC29Loader();
    ~XblC29Loader() override;

    void start(ProgressCallback callback) override;

    const Parameters& parameters() const override { return mParams; }
    std::uint16_t packetLength() const { return mPacketLength; }

    // xblc29::chipSeccfgBlockNames and xblc29::certifiedBlockOrder under this loader's names.
    static std::vector<std::string> defaultSeccfgBlockNames(ChipDef& chip) { return xblc29::chipSeccfgBlockNames(chip); }
    static std::vector<std::string> seccfgBlockNames(const std::set<std::string>& names)
    {
        return xblc29::certifiedBlockOrder(names);
    }
    static std::vector<std::string> seccfgBlockNames(const CertifiedBlocks& blocks)
    {
        return xblc29::certifiedBlockOrder(blocks);
    }

private:
    // Parameters: "settings", and "runmode" of this loader's own.
    xblc29::LoaderParameters& parametersToSet() override { return mParams; }
    bool setSettings(const std::string& value) override;
    bool setOwnParameter(const std::string& name, const std::string& value) override;

    // Link set-up.
    void setLinkParameter(int step);
    void setAdapterBaudrate(std::uint32_t rate);
    void onInitialBaudrateSet();
    void sendActivationPing();
    void sendPing(unsigned timeoutMs, unsigned attempts);
    void afterPing();
    void sendChangeBaudrate(std::uint32_t rate);
    void onChangeBaudrateResponse(const Words& reply);
    void sendGetLongProgramSize(unsigned timeoutMs);
    void onGetLongProgramSizeResponse(const Words& reply);

    Parameters mParams;
};
