#pragma once

#include "loaders/loader/xbl_c29_loader/XblC29TestSupport.h"
#include "loaders/loader/xbl_loader/XblKernelPeer.h"
#include "loaders/loader/xblemu_c29_loader/XblEmuC29Loader.h"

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
const std::string kNotBuilt = "Programming through the debug probe is not available in this build.";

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

inline std::vector<std::string> parameterTexts(const Peer& peer)
{
    std::vector<std::string> texts;
    for (const auto& unit : peer.sent)
        if (unit.isParameter())
            texts.push_back(unit.text());
    return texts;
}

} // namespace emuc29test
