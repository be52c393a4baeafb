#pragma once

#include "loaders/loader/LoaderRun.h"
#include "torvex/targets/ChipDef.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Plays a C2000 target with a resident XBL boot loader: waits for each request on its network adapter and
// answers it at once, reporting the events a programming job reports on its side. It keeps no memory,
// flash or security model: it stores no data, accepts every key and gives a fixed identity. Every step runs
// on the network adapter's io_context; the next wait starts only from the completion of the reply before.
class XblTester final : public LoaderRun
{
public:
    XblTester();
    ~XblTester() override;

    bool setParameter(const std::string& name, const std::string& value) override;
    bool setProgData(boost::shared_ptr<ProgData> image) override;
    void start(ProgressCallback callback) override;

private:
    using Words = std::vector<std::uint16_t>;

    bool setSettings(const std::string& value);

    // Serving.
    void waitForRequest();
    void handleRequest(const Words& request);
    void reply(Words words);

    // Handlers of the requests that need more than a fixed reply.
    void onPing();
    void onErase(const Words& request);
    void onProgram(const Words& request);
    void onRunStep(const Words& request);

    static constexpr unsigned char kPeerAddress = 0;
    std::uint32_t mOwnAddress = 1;
    ChipDef mChip;
    boost::shared_ptr<ProgData> mImage;
    std::uint64_t mImageSize = 0;
    std::vector<std::uint32_t> mBaudRates;
    std::uint64_t mReceivedBytes = 0;
};
