#pragma once

#include "loaders/loader/xbl_c29_loader/XblC29KernelPeer.h"
#include "loaders/loader/xbl_c29_loader/XblC29TestSupport.h"
#include "loaders/loader/xbl_loader/XblKernelPeer.h"
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"
#include "support/FakeProbe.h"
#include "support/XblC29KernelModel.h"

#include <memory>
#include <rapidjson/document.h>
#include <stdexcept>

#include <functional>
#include <string>
#include <vector>

// The stages of a run as the command stages drive them: the adapter set-up followed by a step of the
// test's own instead of the ping, and the buffer writes.
struct XblEmuC29LoaderTestAccess
{
    static void startWith(XblEmuC29Loader& loader, Loader::ProgressCallback callback,
                          std::function<void()> afterSetUp)
    {
        loader.startRun(std::move(callback), [&loader, afterSetUp = std::move(afterSetUp)]
                        { loader.configureAdapter(0, afterSetUp); });
    }
    static void setProgramBuffer(XblEmuC29Loader& loader, std::uint32_t address)
    {
        loader.mProgramBufferAddress = address;
    }
    static void writeBlock(XblEmuC29Loader& loader, const std::vector<std::uint8_t>& block,
                           std::function<void(std::uint16_t, std::uint16_t)> next)
    {
        loader.writeBlockToBuffer(block, std::move(next));
    }
    static void writeChunk(XblEmuC29Loader& loader, std::size_t chunk, std::function<void()> next)
    {
        loader.writeChunkToBuffer(chunk, std::move(next));
    }
    static void sendCommand(XblEmuC29Loader& loader, std::vector<std::uint16_t> words, unsigned timeoutMs,
                            std::function<void(const std::vector<std::uint16_t>&)> onReply)
    {
        loader.sendCommand(std::move(words), timeoutMs, {{"No response to the test command.", true}, {"No response.", true}},
                           std::move(onReply));
    }
    static void finish(XblEmuC29Loader& loader)
    {
        loader.finish(Loader::Completed, LoaderEvent::makeNoEvent());
    }
};

namespace emuc29test {

using c29test::Regions;
using xbltest::Answer;
using xbltest::expected;
using xbltest::Sent;
using xbltest::Words;
using Access = XblEmuC29LoaderTestAccess;

constexpr std::uint32_t kMailboxAddress = 0x20000000;
const std::string kBufferText = R"({"param":"buffer", "value":[536870912,256]})";
const std::string kActiveText = R"({"param":"mode", "value":"active"})";
const std::string kPassiveText = R"({"param":"mode", "value":"passive"})";
const std::string kSteppedText = R"({"param":"protocol", "value":"stepped"})";
const std::string kContinuousText = R"({"param":"protocol", "value":"continuous"})";

// A kernel that answers the ping and confirms every parameter message.
struct EmuKernelData
{
    Answer defaultAnswer(const Sent& unit) const
    {
        if (unit.isParameter())
            return {};
        const Words words = unit.words();
        if (!words.empty() && words[0] == 0x3E)
            return Answer::bytes(xbltest::wordBytes({0x7E}));
        return {};
    }
};

using Peer = xbltest::BasicKernelPeer<XblEmuC29Loader, EmuKernelData>;

// The text of an Info report.
inline std::string infoText(const xbltest::Report& report)
{
    rapidjson::Document document;
    document.Parse(report.data.c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("info") || !document["info"].IsString())
        return report.data;
    return document["info"].GetString();
}

// The texts of the Info reports.
inline std::vector<std::string> infoTexts(const std::vector<xbltest::Report>& reports)
{
    std::vector<std::string> texts;
    for (const auto& report : reports)
        if (report.type == LoaderEvent::Info)
            texts.push_back(infoText(report));
    return texts;
}

template <class PeerT>
std::vector<std::string> parameterTexts(const PeerT& peer)
{
    std::vector<std::string> texts;
    for (const auto& unit : peer.sent)
        if (unit.isParameter())
            texts.push_back(unit.text());
    return texts;
}

// The XBL-C29 kernel model as the scripted peer's kernel: the loader's probe writes go to a probe with the
// program buffer [0x20000000, +1024) and the HSM runtime buffer [0x200E0000, +64 KiB), which the model reads.
struct ModelData
{
    static constexpr std::uint32_t kProgramBuffer = 0x20000000;
    static constexpr std::uint32_t kHsmBuffer = 0x200E0000;

    ModelData()
    {
        probe->allow(kProgramBuffer, 1024);
        probe->allow(kHsmBuffer, 0x10000);
        model->setProgramBuffer(kProgramBuffer, 0);
    }

    Answer defaultAnswer(const Sent& unit) const
    {
        if (unit.isParameter())
            return {};
        Answer answer;
        for (const auto& reply : model->respond(unit.words()))
            answer.replies.push_back(xbltest::wordBytes(reply));
        return answer;
    }

    emu_test::FakeProbe* probe = new emu_test::FakeProbe;
    EmuAdapterHandle handle{probe};
    std::shared_ptr<emu_test::XblC29KernelModel> model = std::make_shared<emu_test::XblC29KernelModel>(
        [probe = probe](std::uint32_t address) -> std::uint16_t {
            try
            {
                return probe->peek(address);
            }
            catch (const std::out_of_range&)
            {
                return 0xFFFF;
            }
        });
};

using ModelPeer = xbltest::BasicKernelPeer<XblEmuC29Loader, ModelData>;

// The loader of `peer` with the chip's regions, its settings (the mailbox added) and global members, and
// the peer's probe as its emulator.
inline void configureModelPeer(ModelPeer& peer, Regions regions, const std::string& settingsMembers,
                               const std::string& globalMembers = "")
{
    c29test::configure(*peer.loader, regions,
                       R"("emubuf":[536870912,256])" + (settingsMembers.empty() ? "" : "," + settingsMembers),
                       globalMembers);
    EXPECT_TRUE(peer.loader->setParameter("emu_adapter_ptr", formatEmuAdapterHandle(&peer.handle)));
}

// A cp job on the chip with only CPU1_SECCFG: the HSM's certificate (100 bytes at 0x10001000) and data
// (20000 bytes at 0x10010000, two chunks), then the CPU1 security configuration (its certificate at
// 0x10001800).
inline void configureCodeProvisioning(ModelPeer& peer, const std::string& more = "")
{
    configureModelPeer(peer, Regions::Cpu1,
                       R"("mode":"cp","hsm_rt_buf_addr":537788416,"certified_blocks":{"HSM":[268439552,100,268500992,20000],)"
                       R"("CPU1_SECCFG":[268441600,64,268443648,2048]})" +
                           (more.empty() ? "" : "," + more));
    auto image = c29test::bytesImage(0x10001000, 100);
    ASSERT_TRUE(image->addSegment(0x10010000, std::vector<std::uint8_t>(20000, 0x5A)));
    ASSERT_TRUE(image->addSegment(0x10001800, std::vector<std::uint8_t>(64, 0xC3)));
    ASSERT_TRUE(image->addSegment(c29test::kCpu1Seccfg, std::vector<std::uint8_t>(2048, 0x3C)));
    ASSERT_TRUE(peer.loader->setProgData(image)) << peer.loader->getMessage();
}

} // namespace emuc29test
